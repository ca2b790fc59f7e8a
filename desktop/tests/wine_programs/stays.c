// A Windows program that loads and runs: it stays until it is ended, as a DAW does.
#include <windows.h>

int main(void) {
  Sleep(120000);
  return 0;
}
