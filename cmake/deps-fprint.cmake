# libfprint 2: the system's fingerprint library. Only the reader host links it (src/readerhost,
# cmake/after-readerhost.cmake); the program talks to the host and never loads libfprint.
pkg_check_modules(BV_FPRINT REQUIRED IMPORTED_TARGET libfprint-2)
