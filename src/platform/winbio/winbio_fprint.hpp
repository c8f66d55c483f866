// The biometric framework's call table filled from libfprint 2, the system's fingerprint library,
// which runs in the program's reader host (src/readerhost), never in this process. The reader
// driver (readers/wbf.hpp) sees the framework's calls and results; underneath, each unit is a
// libfprint device that can identify and that this user may open, and each private database is a
// protected record of this program.
//
// What the port decides where libfprint has no answer:
// - Unit ids: libfprint numbers no device. A unit id is the first 24 bits of the SHA-256 of the
//   driver's id, then one byte: 1 for the first device of that driver (in the order of the
//   devices' libfprint ids), 2 for the second, and so on. It stays the same across runs and USB
//   ports as long as no second device of the same driver comes before it.
// - Unit texts: libfprint gives a driver id and a device name, no maker, model or serial number.
//   Manufacturer and model are the device name, the description is the driver id, the device
//   instance id is "<driver>:<libfprint device id>", the serial number and firmware are empty.
//   A device that can identify is a private-pool unit; any other is listed in the system pool
//   and refuses sessions.
// - Private databases: the database named by a session's GUID is the protected record
//   "biometric-database:<database id>" (records/biometric_database.hpp): template id, finger and
//   libfprint's serialized print, and whether the enrollment made the print or took a copy the
//   sensor held already. On a device that stores prints itself the print is also on the
//   sensor; an enrollment that is not committed is deleted from the sensor when the session ends,
//   and a commit that cannot be saved leaves nothing behind. The port keeps the list of the
//   databases it has read or written as the protected record "biometric-databases" (and those
//   saved while that list could not be read as "biometric-databases-unlisted", until it can).
// - Duplicates: the first capture of an enrollment is an identification against the database's
//   prints that this device can match; a finger found there completes the enrollment at once and
//   commits as the existing template, not new. It costs one touch before the enrollment's own
//   stages, and only when the database holds such prints. A sensor that keeps prints may refuse
//   the finger as one it holds (for a template of another database, or a copy left over): the
//   host then finds which of the sensor's prints it is (one more touch; a touch that matches none
//   of them is one capture that asks for another sample, so the caller's captures bound the
//   look-up), and that copy becomes the new template's print, taken: whichever other databases name
//   it, so the answer never depends on them. A copy a template of the same database names gives
//   that template's duplicate answer. Only a sensor that cannot say which print it holds keeps the
//   refusal (kFprintSensorDuplicate).
// - Enrollment stages: each capture answers "more data" after one stage; a device with more
//   stages than the captures a caller takes (12) has its stages grouped so the last capture
//   completes. Stages libfprint asks to repeat are repeated, not failed.
// - Results libfprint has no code for (the generic driver sentence shows them): the kFprint codes
//   of winbio_fprint_codes.hpp; any other libfprint failure is E_FAIL. A cancelled wait
//   is the framework's cancelled result, a scan libfprint asks to retry during an identification
//   is the bad-capture result, and no match is the no-match result. A scan to retry on an
//   enrollment's first touch (its duplicate check) is asked for again, as between stages.
// - The unit list holds at most 256 units (the framework's limit), in the host's order.
// - The protected storage: the waits of one call for its records share one bound
//   (core::StorageUse), a cancel of its session ends them at once with the cancelled result, and
//   another copy of the program that keeps the storage past the bound gives kFprintStoreHeld.
//
// The reader host: started on the first call that needs it, with one end of a socket pair the port
// creates (no shell, no other descriptor, found among the program's own files and never through
// PATH), and again on the next call after it ended; calls that find it ended together start one
// host between them. A start that fails, a throw included, answers kFprintUnavailable to all of
// them (a cancelled one answers cancelled at once) and the next call starts again. One host serves
// listings and operations while it lives: its libfprint context finds the readers before the host
// answers anything and then follows USB readers plugged in and unplugged, so each listing shows the
// present readers and costs one round trip. A host that ends during an operation or a listing fails
// it with kFprintHostEnded; the next call starts a fresh host. Before libfprint reads a stored
// print the host says which one; a print during whose reading a host ended by a fault of its own
// (SIGABRT, SIGTRAP, SIGSEGV or SIGBUS: libfprint failing on it) kFaultsToSkip times is passed over
// from then on, in this process (it stays in the database, and every other print keeps matching). A
// host that was killed, by anyone or by the port's own bounds, or that ended while matching, counts
// against no print. A delete hands the print to the host (to take it off a sensor that keeps
// prints), which says so first and counts the same way. A print passed over is still deleted, and
// libfprint never reads it for that: it leaves the record, and the sensor's copy of a print kept on
// the sensor is found among the prints the sensor lists by its key (readerhost/print_form.hpp) and
// deleted there (a sensor that cannot list its prints keeps it, unmatched from then on). A copy
// leaves the sensor with the delete of the last template the port knows to name it: only the delete
// of the template whose enrollment made it takes it off; a copy that another template names too,
// of the record or of any other database the port knows, stays, and that template becomes its
// maker in the same hold; so does one the port cannot tell about (winbio_fprint_databases.cpp: its
// list of databases never stops a call). A template that took its copy and was never made its
// maker never takes it off, unless an earlier delete of its database left that copy waiting to
// leave the sensor. A delete saves the record before it takes the copy off the sensor; a
// removal that fails puts the template back and fails the delete (the copy is left waiting only
// when that cannot be saved either). A delete answers by what its database deleted: one tried again
// completes the removal, a template deleted already succeeds, and one the database never held is
// the framework's unknown id, with nothing removed.
//
// Threads: nothing here runs on or waits for the window's main loop. Calls that wait for a finger
// (identify, enroll capture, delete template) wait on the caller's thread until the host answers, a
// cancel reaches them or the host ends; they refuse at once with kFprintUnavailable on the main
// thread itself. Requests are written to the host by the link's own thread
// (winbio_fprint_link.hpp), so no caller waits on the socket: a host that takes no frame
// within kHostWriteBound is ended. After a cancel the host has kFprintCancelBound to answer,
// counted from the cancel or from the operation's turn on its unit, whichever is later; a host that
// does not is ended and the operation answers cancelled. An operation still waiting behind another
// on its unit is answered cancelled at once, so one session's cancel or close never ends another
// session's operation. Listing waits at most kFprintListBound; a host that does not answer a
// listing meanwhile is ended unless an operation runs there (libfprint matching an image reader's
// prints holds the host's loop), and then the listing answers kFprintBusy. Open, close, cancel and
// enroll-discard never wait: a session opens its device in the host on its first call that needs it
// and closes it there when the session ends. Operations on one unit run one after the other in the
// host. Nobody waits for the answer to a close or to the removal of an enrollment's print, yet the
// host has kFprintCancelBound to give it, counted from its sending or from the end of the last
// operation that ran ahead of it; a host that leaves it unanswered is ended (the link keeps that
// bound: winbio_fprint_link.hpp). Such a request makes no listing busy: a listing that went to that
// host asks the next one.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/main_thread.hpp"
#include "core/runtime.hpp"
#include "platform/winbio/winbio.hpp"
#include "platform/winbio/winbio_fprint_codes.hpp"
#include "readerhost/reader_host_protocol.hpp"

namespace bv::platform {

// The most captures a caller takes for one enrollment (the reader driver's limit).
inline constexpr int kFprintCaptureBudget = 12;

inline constexpr std::chrono::milliseconds kFprintCancelBound{2000};
// How often a stored print may end a host (by a fault) before it is passed over.
inline constexpr int kFaultsToSkip = 2;
inline constexpr std::chrono::milliseconds kFprintListBound{15000};

// The reader host's file name among the program's own files (platform/program_files.hpp).
inline constexpr std::string_view kReaderHostName = "brelvanta-reader-host";

struct FprintPortParts {
    // The window's main loop: waiting calls refuse on its thread. None: no thread is refused.
    std::shared_ptr<core::MainThread> main_thread;
    // Its protected storage (lock and credential store) keeps the private databases.
    std::shared_ptr<core::Desktop> desktop;
    // The host's file name among the program's files; tests name the hosts' test variant.
    std::string host_name{kReaderHostName};
    // Runs the threads of each host's link (winbio_fprint_link.hpp); empty: std::thread.
    // Tests make it fail as a machine out of threads does.
    std::function<void(std::function<void()>)> run_thread{};
};

// Connects the table to the protected storage; until then every call answers kFprintUnavailable.
// A later call replaces the parts (tests do); a running host stays.
void connect_fprint_port(FprintPortParts parts);

// The eleven calls over libfprint. Thread-safe; never call the waiting ones on the main thread.
const WinBioApi& fprint_winbio();

// True when the reader host can start and list its devices (the framework's service is
// running). Waits at most kFprintListBound; false on the main thread itself.
bool fprint_service_usable();

// The host of the running operations, for tests: its process id, 0 when none runs.
int fprint_host_pid();

// The unit records of the host's devices: those that this user may open, in the host's order, at
// most 256 (the framework's limit), each described as above.
std::vector<WinBioUnitSchema> fprint_unit_schemas(const std::vector<readerhost::Device>& devices);

// The unit id of the device `ordinal` (0 for the first) of the driver `driver_id`; 0 when the
// ordinal does not fit in the id's last byte (255 or more).
WinBioUnitId fprint_unit_id(std::string_view driver_id, std::size_t ordinal);

}  // namespace bv::platform
