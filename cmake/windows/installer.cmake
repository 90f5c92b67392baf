# The Windows installer: `cpack` in the Windows build (or its target "package") makes velmo-<version>-win64.exe
# there with NSIS (Debian's nsis package runs makensis on Linux). It installs for the user alone, without
# administrator rights, into %LOCALAPPDATA%\Programs\Velmo, as Windows places per-user programs; CPack's own
# template asks for administrator rights and writes to HKEY_LOCAL_MACHINE, so the script is ours
# (NSIS.template.in beside this file).
set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME velmo)
set(CPACK_PACKAGE_VENDOR "Velmo")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bridge between a web app in the browser and the local ADB server")
# The folder under %LOCALAPPDATA%\Programs, the name in the Start menu and in the list of installed programs.
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Velmo")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Velmo")
set(CPACK_NSIS_PACKAGE_NAME "Velmo")
set(CPACK_NSIS_DISPLAY_NAME "Velmo")
set(CPACK_NSIS_UNINSTALL_NAME "uninstall")
set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
# The program goes in without its symbol table, as the Linux packages do.
set(CPACK_STRIP_FILES ON)
# The licence the installer shows before it installs anything: the terms of cmake/debian/copyright.
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_LIST_DIR}/LICENSE.txt)
# The installer and the uninstaller show the program's icon.
set(CPACK_NSIS_MUI_ICON ${CMAKE_BINARY_DIR}/app/windows/velmo.ico)
set(CPACK_NSIS_MUI_UNIICON ${CMAKE_BINARY_DIR}/app/windows/velmo.ico)
# What the script needs of the program: the window by which it asks a running copy to end before it replaces
# or removes its file (app/windows/shell.cpp), and the Run value "Run at startup" writes, which the uninstaller
# removes (app/windows/login_item.h).
set(CPACK_VELMO_WINDOW_CLASS "${VELMO_SHELL_WINDOW_CLASS}")
set(CPACK_VELMO_RUN_VALUE "Velmo")
list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
include(CPack)
