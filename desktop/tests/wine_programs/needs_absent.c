// A Windows program Wine names and then cannot load: it imports from velabsent.dll, which is
// never beside it. Were it to run, it would stay a while as a DAW does.
#include <windows.h>

__declspec(dllimport) int velarion_absent(void);

int main(void) {
  Sleep(60000);
  return velarion_absent();
}
