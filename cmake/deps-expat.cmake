# expat: the event parser that reads a terminal's device-information XML (the reader drivers).
pkg_check_modules(BV_EXPAT REQUIRED IMPORTED_TARGET expat)
list(APPEND BV_READERS_DEPS PkgConfig::BV_EXPAT)
