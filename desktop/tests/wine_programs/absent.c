// A DLL that is built only for its import library: the program that imports from it is run
// without it, so Wine's loader cannot resolve that program's imports.
__declspec(dllexport) int velarion_absent(void) { return 7; }
