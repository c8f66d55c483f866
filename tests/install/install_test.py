#!/usr/bin/env python3
"""The program as a user installs it: `cmake --install` into a fresh prefix, the desktop entry and
the metainfo validated, the icon group in the hicolor theme, and the installed program started the
way a launcher starts it, from its prefix alone, until its start page's first page call.

Also the readers' udev access rule: installed where udev reads it for a system install, and
granting every reader of the libfprint list it was made from.

The environment's BV_RUN_BUILD names the build scripts/run makes (install.tests_off_build builds
it so): right after that build, the README's install command under a umask of 077 must work, and
the program started is the one installed from it.

Usage: install_test.py <cmake> <build folder> <identifier> <workspace host> <reader list>. Run
inside in_namespace.sh (the workspace host is 127.0.0.1 there), an X display and a D-Bus session
(extra.cmake starts all three). The shipped program records nothing for tests, so the first call
is seen from outside: the window is created hidden and only the start page's call to open the
workspace shows it and sends it to the workspace, whose connection arrives here on port 443.
"""

import configparser
import os
import re
import shlex
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import adopt_orphans, end_descendants, private_environment, stop  # noqa: E402

ICON_SIZES = (16, 20, 24, 32, 40, 48, 64, 128, 256)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


def real_root():
    """Root of the machine, not root of a user namespace (where another owner cannot be set)."""
    try:
        with open("/proc/self/uid_map") as uid_map:
            return os.getuid() == 0 and uid_map.read().split() == ["0", "0", "4294967295"]
    except OSError:
        return False


def install_as_root_from_users_build(cmake, build, prefix, umask):
    """The README's install run by root from a build that another user made: afterwards nothing
    in that build may be root's, or the user's own later install into a prefix of its own fails
    writing the install list. Only real root can stand a user's build up; others install plainly."""
    manifest = os.path.join(build, "install_manifest.txt")
    if not real_root():
        install(cmake, build, prefix, umask)
        return
    check(os.path.isfile(manifest), "the build has no install list of its owner's: a root "
          "install would leave a root-owned one that its owner cannot write")
    user = 65534
    os.chown(manifest, user, -1)
    try:
        install(cmake, build, prefix, umask)
        owner = os.stat(manifest).st_uid
        check(owner == user, f"after root's install the build's install list is owned by {owner}, "
              "not by the build's owner: the owner's next install would fail writing it")
    finally:
        os.chown(manifest, 0, -1)


def install(cmake, build, prefix, umask):
    # What a user installs: `--strip`, as the README says.
    result = subprocess.run([cmake, "--install", build, "--prefix", prefix, "--strip"],
                            preexec_fn=lambda: os.umask(umask), capture_output=True, text=True)
    check(result.returncode == 0, f"install failed: {result.stdout}{result.stderr}")


def check_layout(prefix, identifier):
    program_files = os.path.join(prefix, "lib", identifier)
    extension = os.path.join(program_files, "brelvanta-web-process")
    for folder in (program_files, extension):
        st = os.lstat(folder)
        check(stat.S_ISDIR(st.st_mode), f"{folder} is not a real folder")
        check(st.st_mode & 0o022 == 0, f"{folder} is writable by others: {oct(st.st_mode)}")
    modules = os.listdir(extension)
    check(len(modules) == 1 and modules[0].endswith(".so"), f"extension folder: {modules}")
    for size in ICON_SIZES:
        icon = os.path.join(prefix, "share", "icons", "hicolor", f"{size}x{size}", "apps",
                            identifier + ".png")
        check(png_size(icon) == (size, size), f"{icon}: {png_size(icon)}")


def supported_ids(reader_list):
    """The (vendor, product) ids libfprint's list names as supported: the match lines of each
    record that a "# Supported by libfprint driver" comment opens, up to a blank line or another
    comment (the known unsupported devices have a comment of their own)."""
    ids, unsupported, record = set(), set(), None
    with open(reader_list, encoding="ascii") as f:
        for line in f:
            line = line.rstrip()
            if not line:
                record = None
            elif line.startswith("#"):
                record = "supported" if line.startswith("# Supported by libfprint driver ") else (
                    "unsupported" if line.startswith("# Known unsupported") else None)
            elif record:
                m = re.fullmatch(r"usb:v([0-9A-Fa-f]{4})p([0-9A-Fa-f]{4})\*", line)
                if m:
                    (ids if record == "supported" else unsupported).add(
                        (int(m[1], 16), int(m[2], 16)))
    return ids, unsupported - ids


def check_reader_rule(prefix, identifier, reader_list):
    rule = os.path.join(prefix, "lib", "udev", "rules.d", f"70-{identifier}.rules")
    st = os.stat(rule)
    check(stat.S_ISREG(st.st_mode) and st.st_mode & 0o777 == 0o644,
          f"{rule}: {oct(st.st_mode)}")
    with open(rule, encoding="ascii") as f:
        text = f.read()
    granted = {(int(v, 16), int(p, 16)) for v, p in re.findall(
        r'^ATTR\{idVendor\}=="([0-9a-f]{4})", ATTR\{idProduct\}=="([0-9a-f]{4})", '
        r'TAG\+="uaccess"$', text, re.M)}
    vendors = set(re.findall(r'^ATTR\{idVendor\}=="([0-9a-f]{4})", TAG\+="uaccess"$', text, re.M))
    check(vendors == {"1162"}, f"vendors granted whole: {vendors}")
    ids, unsupported = supported_ids(reader_list)
    check(len(ids) > 100, f"{reader_list} names only {len(ids)} readers")
    missing = {i for i in ids if i not in granted and i[0] != 0x1162}
    check(not missing, f"supported readers without access: {sorted(missing)}")
    check(not granted & unsupported, f"unsupported devices granted: {granted & unsupported}")
    check(granted <= ids, f"devices granted that the list does not name: {granted - ids}")


def check_open_to_everyone(prefix):
    """Whatever the installing user's umask: every folder, the prefix included, is 0755, every file
    0644 or 0755 and the program 0755, so another user gets the program, its entry and its icons."""
    program = os.path.join(prefix, "bin", "brelvanta-vkm")
    for base, folders, files in os.walk(prefix):
        mode = stat.S_IMODE(os.lstat(base).st_mode)
        check(mode == 0o755, f"{base}: {oct(mode)}")
        for name in files:
            path = os.path.join(base, name)
            mode = stat.S_IMODE(os.lstat(path).st_mode)
            check(mode in (0o644, 0o755), f"{path}: {oct(mode)}")
    mode = stat.S_IMODE(os.lstat(program).st_mode)
    check(mode == 0o755, f"{program}: {oct(mode)}")


def check_shipped(prefix, build, identifier):
    """The installed program and its reader host carry no debug information and no path of the
    build machine, and only the reader host links libfprint."""
    program = os.path.join(prefix, "bin", "brelvanta-vkm")
    host = os.path.join(prefix, "lib", identifier, "brelvanta-reader-host")
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for path in (program, host):
        sections = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True,
                                  check=True).stdout
        check(".debug_info" not in sections, f"{path} keeps its debug information")
        with open(path, "rb") as f:
            image = f.read()
        for folder in {os.path.realpath(build), os.path.realpath(source)}:
            check(folder.encode() not in image, f"{path} names {folder}")
    def needed(path):
        dynamic = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True,
                                 check=True).stdout
        return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    check(not [n for n in needed(program) if "fprint" in n],
          f"the program links libfprint: {needed(program)}")
    check([n for n in needed(host) if "fprint" in n], "the reader host does not link libfprint")


def validated_entry(prefix, identifier):
    entry = os.path.join(prefix, "share", "applications", identifier + ".desktop")
    metainfo = os.path.join(prefix, "share", "metainfo", identifier + ".metainfo.xml")
    for command in (["desktop-file-validate", entry],
                    ["appstreamcli", "validate", "--no-net", metainfo]):
        result = subprocess.run(command, capture_output=True, text=True)
        check(result.returncode == 0, f"{command}: {result.stdout}{result.stderr}")
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(entry)
    section = parser["Desktop Entry"]
    check(section["Icon"] == identifier and section["StartupWMClass"] == identifier,
          f"entry names another icon or class: {dict(section)}")
    exec_line = shlex.split(section["Exec"])
    check(exec_line == [os.path.join(prefix, "bin", "brelvanta-vkm")], f"Exec: {exec_line}")
    return exec_line


def main():
    cmake, build, identifier, host, reader_list = sys.argv[1:6]
    adopt_orphans()
    root = tempfile.mkdtemp(prefix="bv-install-")
    process = None
    workspace = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        # A umask that lets the group write must not make the program refuse its own extension
        # folder; one that hides everything from others must not hide the program from them.
        # The program started below is the one installed under the strictest, from scripts/run's
        # build when there is one.
        installs = [(build, 0o002), (build, 0o077)]
        if os.environ.get("BV_RUN_BUILD"):
            installs.append((os.environ["BV_RUN_BUILD"], 0o077))
        for index, (source, umask) in enumerate(installs):
            prefix = os.path.join(root, f"prefix-{index}-{umask:03o}")
            install_as_root_from_users_build(cmake, source, prefix, umask)
            check_layout(prefix, identifier)
            check_open_to_everyone(prefix)
            check_reader_rule(prefix, identifier, reader_list)
            check_shipped(prefix, source, identifier)
        command = validated_entry(prefix, identifier)

        workspace.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        workspace.bind((socket.gethostbyname(host), 443))
        workspace.listen(8)
        workspace.settimeout(60)

        home = os.path.join(root, "user")
        os.makedirs(home)
        env = private_environment(home)
        # Started as a launcher starts it, from a folder that is neither the build nor the prefix.
        process = subprocess.Popen(command, env=env, cwd=home)

        # The start page's call sent the window to the workspace ...
        try:
            connection, _ = workspace.accept()
            connection.close()
        except socket.timeout:
            raise AssertionError("the workspace was never asked for: no page call ran, or the "
                                 f"program did not start (exit {process.poll()})") from None
        # ... after showing it: the window whose X11 class, both parts, is the entry's.
        pattern = "^" + re.escape(identifier) + "$"
        try:
            shown = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--all",
                                    "--classname", "--class", pattern], capture_output=True,
                                   text=True, timeout=20, check=True).stdout.split()
        except subprocess.TimeoutExpired:
            raise AssertionError(f"no shown window of the class {identifier}") from None
        names = [subprocess.run(["xdotool", "getwindowname", window], capture_output=True,
                                text=True).stdout.strip() for window in shown]
        check(names == ["Brelvanta Gym"], f"shown windows of the class: {names}")
        check(process.poll() is None, f"the program ended with {process.returncode}")
        print("passed: install")
    finally:
        workspace.close()
        if process is not None:
            stop(process)
        # The web processes outlive the program for a moment and may still write in its folders.
        end_descendants()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
