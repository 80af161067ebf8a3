#!/usr/bin/env python3
"""Checks which DLLs a Windows executable loads before its first line runs.

The loader resolves an executable's static imports from the program's own folder first, before
the program can restrict the search to System32 (SetDefaultDllDirectories), unless the DLL is one
of the system's KnownDLLs, which always come from System32. A DLL of such a name planted beside
the program (a Downloads folder, say) would run inside it, elevated when the program is. So every
static import must be a KnownDLL, an API set, or Common Controls, which the manifest's dependency
redirects to the system's side-by-side store; anything else is loaded at run time from System32
or delay-loaded. Prints both lists and exits 1 when a static import is not allowed.

Usage: check_imports.py EXECUTABLE...
"""
import sys

from resource_dump import PortableExecutable

# HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs on Windows 10 and 11, with
# ntdll and kernelbase, which the loader maps from System32 before anything else.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll",
    "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll",
    "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "wldap32.dll", "ws2_32.dll", "ntdll.dll", "kernelbase.dll",
}
SIDE_BY_SIDE = {"comctl32.dll"}


def allowed(name):
    name = name.lower()
    return name in KNOWN_DLLS or name in SIDE_BY_SIDE or name.startswith(("api-ms-win-", "ext-ms-"))


def main():
    failed = False
    for path in sys.argv[1:]:
        with open(path, "rb") as file:
            image = PortableExecutable(file.read())
        print(f"imports of {path}")
        for name in image.imported_dlls():
            verdict = "ok" if allowed(name) else "NOT A KNOWNDLL"
            failed |= not allowed(name)
            print(f"  static  {name}: {verdict}")
        for name in image.delay_imported_dlls():
            print(f"  delayed {name}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
