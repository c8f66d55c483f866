/* A library of the runtime that needs libsgopener.so (opener.c) by its SONAME and has it open a
 * name: the dynamic linker then searches as it does for that library, its DT_RUNPATH included. */
void* sgfake_opener_open(const char* name);

void* sgfake_asks_opener_open(const char* name) {
    return sgfake_opener_open(name);
}
