; The Windows installer, built on Linux with makensis by scripts/package-windows.
; Defines given by that script:
;   VERSION    the product version (a.b.c)
;   OUTFILE    the installer to write
;   FILES      a folder holding "OVRIN VPN.exe", ovrin-service.exe, ovrinctl.exe,
;              wintun.dll, WebView2Loader.dll and licences.txt
;   TEST       1 when the DLLs are stand-ins or the certificate is a throw-away
;   SIGN       optional: a command signing the file named %1 in place
Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include LogicLib.nsh
!include x64.nsh
!include MUI2.nsh

!define PRODUCT "OVRIN VPN"
!define SERVICE "ZizerOVU"
; The desktop program's AppUserModelID: toasts are shown under it, and Windows
; finds the program for them through the Start-menu shortcut that carries it.
!define AUMID "com.ovrin.vpn"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; The WebView2 Runtime's client key (per machine, and per user).
!define WEBVIEW2_KEY "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_USER_KEY "Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://go.microsoft.com/fwlink/p/?LinkId=2124703"

!if ${TEST} == 1
  Name "${PRODUCT} ${VERSION} (test build, not a release)"
!else
  Name "${PRODUCT} ${VERSION}"
!endif
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PRODUCT}"
VIAddVersionKey "LegalCopyright" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"

!ifdef SIGN
  !finalize '${SIGN}'
  !uninstfinalize '${SIGN}'
!endif

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_LICENSE "${FILES}\licences.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${PRODUCT} needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
  ; An upgrade goes where the installed copy is.
  ReadRegStr $0 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $0 != ""
    StrCpy $INSTDIR $0
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

; The service's own command line; a failure stops the installer with its text.
!macro ServiceCommand word
  nsExec::ExecToLog '"$INSTDIR\ovrin-service.exe" ${word}'
  Pop $0
!macroend

; Gives the shortcut at $0 the AppUserModelID (IShellLinkW, IPropertyStore,
; IPersistFile from the shell's own COM classes).
Function SetShortcutAppID
  System::Call 'ole32::CoCreateInstance(g "{00021401-0000-0000-C000-000000000046}", p 0, i 1, g "{000214F9-0000-0000-C000-000000000046}", *p .r1) i .r9'
  ${If} $9 != 0
    DetailPrint "shortcut: no shell link object ($9)"
    Return
  ${EndIf}
  System::Call '$1->0(g "{0000010b-0000-0000-C000-000000000046}", *p .r2) i .r9'
  ${If} $9 == 0
    System::Call '$2->5(w r0, i 2) i .r9'
    System::Call '$1->0(g "{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}", *p .r3) i .r8'
    ${If} $9 == 0
    ${AndIf} $8 == 0
      ; PROPERTYKEY {fmtid, pid 5}; PROPVARIANT {VT_LPWSTR (31), reserved, pointer}
      System::Call '*(&g16 "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}", i 5) p .r4'
      System::Call '*(&i2 31, &i2 0, &i2 0, &i2 0, w "${AUMID}", p 0) p .r5'
      System::Call '$3->6(p r4, p r5) i .r9'
      ${If} $9 == 0
        System::Call '$3->7() i .r9'
      ${EndIf}
      ${If} $9 == 0
        System::Call '$2->6(w r0, i 1) i .r9'
      ${EndIf}
      DetailPrint "shortcut: AppUserModelID ${AUMID} ($9)"
      System::Free $4
      System::Free $5
      System::Call '$3->2()'
    ${EndIf}
    System::Call '$2->2()'
  ${EndIf}
  System::Call '$1->2()'
FunctionEnd

Section "Install"
  ; Without the WebView2 Runtime the window cannot open: say where it is.
  ReadRegStr $0 HKLM "${WEBVIEW2_KEY}" "pv"
  ${If} $0 == ""
    ReadRegStr $0 HKCU "${WEBVIEW2_USER_KEY}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    DetailPrint "The Microsoft Edge WebView2 Runtime is missing: ${WEBVIEW2_DOWNLOAD}"
    MessageBox MB_YESNO|MB_ICONINFORMATION "${PRODUCT} shows its window with the Microsoft Edge WebView2 Runtime, which is not installed. Open its download page?" /SD IDNO IDNO +2
      ExecShell "open" "${WEBVIEW2_DOWNLOAD}"
  ${EndIf}

  ; An upgrade: the running service lets go of its files first.
  ${If} ${FileExists} "$INSTDIR\ovrin-service.exe"
    !insertmacro ServiceCommand stop
    ${If} $0 != 0
      Abort "Could not stop the ${PRODUCT} service (ovrin-service stop: $0)."
    ${EndIf}
  ${EndIf}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "${FILES}\ovrin-service.exe"
  File "${FILES}\ovrinctl.exe"
  File "${FILES}\wintun.dll"
  File "${FILES}\licences.txt"
  File "${FILES}\OVRIN VPN.exe"
  File "${FILES}\WebView2Loader.dll"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The service registers itself (SID type, failure actions, event source as
  ; it defines them) and starts. A first start can outlast the service
  ; manager's wait, or find its database locked while the system starts;
  ; install again changes nothing else.
  StrCpy $1 0
  ${Do}
    !insertmacro ServiceCommand install
    ${If} $0 == 0
    ${OrIf} $1 >= 5
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    Sleep 3000
  ${Loop}
  ${If} $0 != 0
    Abort "Could not install the ${PRODUCT} service (ovrin-service install: $0)."
  ${EndIf}

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\OVRIN VPN.exe"
  StrCpy $0 "$SMPROGRAMS\${PRODUCT}.lnk"
  Call SetShortcutAppID

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "URLInfoAbout" "https://ovrin.app"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" '"$INSTDIR\OVRIN VPN.exe"'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; Stops the service (the tunnel ends, its routes and filters go), removes
  ; its routes, event source and Wintun's driver, and deletes it.
  ${If} ${FileExists} "$INSTDIR\ovrin-service.exe"
    !insertmacro ServiceCommand uninstall
    ${If} $0 != 0
      Abort "Could not remove the ${PRODUCT} service (ovrin-service uninstall: $0)."
    ${EndIf}
  ${EndIf}
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; Start at sign-in of the user who uninstalls; the program writes no other.
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "${PRODUCT}"
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run" "${PRODUCT}"
  Delete "$INSTDIR\OVRIN VPN.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\ovrin-service.exe"
  Delete "$INSTDIR\ovrinctl.exe"
  Delete "$INSTDIR\wintun.dll"
  Delete "$INSTDIR\licences.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
