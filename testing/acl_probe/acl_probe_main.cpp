// Prints each named file's stored owner and access list as Windows reads them back
// (GetFileSecurityW), one line each: the path, a tab, the SDDL text, or "error N".
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  constexpr SECURITY_INFORMATION kWhat = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    DWORD need = 0;
    (void)::GetFileSecurityW(argv[i], kWhat, nullptr, 0, &need);
    std::string sd(need, '\0');
    wchar_t* text = nullptr;
    if (need == 0 || !::GetFileSecurityW(argv[i], kWhat, sd.data(), need, &need) ||
        !::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.data(), SDDL_REVISION_1, kWhat, &text, nullptr)) {
      std::wprintf(L"%ls\terror %lu\n", argv[i], ::GetLastError());
      ++failed;
      continue;
    }
    std::wprintf(L"%ls\t%ls\n", argv[i], text);
    ::LocalFree(text);
  }
  return failed == 0 ? 0 : 1;
}
