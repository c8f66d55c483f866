/* A library a program loads before the runtime, carrying a DT_RPATH, that needs a library the
 * runtime uses too: the dynamic linker then searches that DT_RPATH for the names the needed
 * library opens, as it loaded it (secugen-shapes/before-*, see standins.cmake).
 *
 * Built with SGFAKE_BEFORE_LTDL it needs libltdl (a library of the system that opens names);
 * otherwise the runtime's image library. */
#ifdef SGFAKE_BEFORE_LTDL
int lt_dlinit(void);
int lt_dlexit(void);

int sgfake_before_marker(void) {
    return lt_dlinit() == 0 ? lt_dlexit() : -1;
}
#else
int sgfake_sgimage_marker(void);

int sgfake_before_marker(void) {
    return sgfake_sgimage_marker();
}
#endif
