/* A library that a test module links against and that is then kept out of
 * the loader's reach: loading that module fails for want of this one. */
#ifdef _WIN32
__declspec(dllexport)
#endif
    int absentDependencyValue(void) {
    return 1;
}
