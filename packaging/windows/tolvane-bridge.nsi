; The Windows installer: a per-user install of tolvane-bridge.exe (no administrator prompt) into
; the user's local programs folder, a Start-menu shortcut, an optional shortcut in the Startup
; folder, and an uninstaller. The program writes nothing to the registry; the installer writes
; only its own uninstall entry under HKCU so that Windows' list of apps offers the uninstaller.
;
;   makensis -DVERSION=1.2.3 -DEXE=path\to\tolvane-bridge.exe -DOUTFILE=Setup.exe tolvane-bridge.nsi
;
; A running copy is closed before its file is replaced or removed: every copy owns a hidden
; tray window of class TolvaneBridgeTrayWindow, and WM_CLOSE to it ends the tray loop, which runs
; the program's normal quit sequence (the server stops, the process exits with status 0).

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "LogicLib.nsh"

!include "WinMessages.nsh"

!ifndef VERSION
  !error "define VERSION (x.y.z)"
!endif
!ifndef EXE
  !error "define EXE, the program to install"
!endif
!ifndef OUTFILE
  !error "define OUTFILE, the installer to write"
!endif
!ifndef ICON
  !error "define ICON, the program's icon file"
!endif

!define PRODUCT "Tolvane Bridge"
!define EXE_NAME "tolvane-bridge.exe"
!define TRAY_WINDOW_CLASS "TolvaneBridgeTrayWindow"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TolvaneBridge"
; The bridge's own local certificate authority (mkcert's CAROOT), which Enable HTTPS made.
!define CA_ROOT "$APPDATA\${PRODUCT}\ca"
; Stopping the server takes at most 5 s; the rest is margin for a slow machine.
!define QUIT_WAIT_MS 20000

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "Tolvane"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Tolvane"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE_NAME}"
!define MUI_FINISHPAGE_RUN_TEXT "Launch ${PRODUCT} now"

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Asks every running copy to quit and waits until its process has ended, so that its file can
; be replaced or removed. A copy that does not end in time aborts the installation (or the
; removal) rather than being killed mid-download.
!macro CLOSE_RUNNING_BRIDGE un
Function ${un}CloseRunningBridge
  Push $0
  Push $1
  Push $2
  Push $3
  ${Do}
    FindWindow $0 "${TRAY_WINDOW_CLASS}"
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    DetailPrint "Closing the running ${PRODUCT}..."
    StrCpy $1 0
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1) i'
    ; SYNCHRONIZE: enough to wait for the process, nothing more.
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'
    System::Call 'user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0) i'
    ${If} $2 <> 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i ${QUIT_WAIT_MS}) i .r3'
      System::Call 'kernel32::CloseHandle(p r2)'
    ${Else}
      ; No handle to wait on: watch the window instead, then give the process a moment to end.
      StrCpy $3 258 ; WAIT_TIMEOUT
      StrCpy $1 0
      ${DoWhile} $1 < ${QUIT_WAIT_MS}
        System::Call 'user32::IsWindow(p r0) i .r2'
        ${If} $2 = 0
          StrCpy $3 0
          Sleep 1000
          ${Break}
        ${EndIf}
        Sleep 200
        IntOp $1 $1 + 200
      ${Loop}
    ${EndIf}
    ${If} $3 = 258
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is still running. Quit it from its tray menu, then click Retry." /SD IDCANCEL IDRETRY retry
      SetErrorLevel 2
      Abort "${PRODUCT} did not quit."
      retry:
    ${EndIf}
  ${Loop}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_BRIDGE ""
!insertmacro CLOSE_RUNNING_BRIDGE "un."

Section "-${PRODUCT}" SecProgram
  SetShellVarContext current
  Call CloseRunningBridge
  SetOutPath "$INSTDIR"
  File "/oname=${EXE_NAME}" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE_NAME}"
  ; Made again below when the option is chosen.
  Delete "$SMSTARTUP\${PRODUCT}.lnk"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Tolvane"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Start ${PRODUCT} when I sign in" SecStartup
  CreateShortcut "$SMSTARTUP\${PRODUCT}.lnk" "$INSTDIR\${EXE_NAME}"
SectionEnd

Function .onInit
  SetShellVarContext current
  ; An upgrade keeps the user's choice about starting at sign-in.
  ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
  ${AndIfNot} ${FileExists} "$SMSTARTUP\${PRODUCT}.lnk"
    SectionSetFlags ${SecStartup} 0
  ${EndIf}
FunctionEnd

; Looks mkcert.exe up in the absolute directories of PATH, as the program itself does: never in
; the working folder or the uninstaller's own. $R0 receives its full path, or "" when none.
Function un.FindMkcert
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  ReadEnvStr $R1 PATH
  StrCpy $R0 ""
  ${DoWhile} $R1 != ""
    ; $R4: the entry up to the next ';'; $R1: what follows it.
    StrCpy $R2 0
    ${Do}
      StrCpy $R3 $R1 1 $R2
      ${If} $R3 == ";"
      ${OrIf} $R3 == ""
        ${Break}
      ${EndIf}
      IntOp $R2 $R2 + 1
    ${Loop}
    StrCpy $R4 $R1 $R2
    IntOp $R2 $R2 + 1
    StrCpy $R1 $R1 "" $R2
    StrCpy $R3 $R4 1 1
    StrCpy $R2 $R4 2
    ${If} $R3 == ":"
    ${OrIf} $R2 == "\\"
      ${If} ${FileExists} "$R4\mkcert.exe"
        StrCpy $R0 "$R4\mkcert.exe"
        ${Break}
      ${EndIf}
    ${EndIf}
  ${Loop}
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
FunctionEnd

; Takes the bridge's root certificate out of the user's trust store. Its private key was deleted
; as soon as the localhost pair was made, so the root signs nothing more, but it should not stay
; trusted once the bridge is gone. mkcert, run with the bridge's CAROOT, removes exactly that
; root (by its serial number; the user's own mkcert roots carry the same name and stay) from
; every store it was installed in; the user's store needs no administrator rights, and Windows
; asks the user to confirm. Without mkcert the user is told what to remove by hand.
Function un.RemoveLocalAuthority
  ${IfNot} ${FileExists} "${CA_ROOT}\rootCA.pem"
    Return
  ${EndIf}
  Call un.FindMkcert
  ${If} $R0 == ""
    DetailPrint "mkcert not found: the local certificate authority of ${PRODUCT} stays trusted."
    MessageBox MB_OK|MB_ICONINFORMATION "The local certificate authority that ${PRODUCT} added for HTTPS \
      stays trusted, as mkcert was not found to remove it. Its private key was deleted, so it can sign \
      nothing more. To remove it, run$\r$\n$\r$\n    set CAROOT=${CA_ROOT}$\r$\n    mkcert -uninstall\
      $\r$\n$\r$\nor delete the $\"mkcert development CA$\" certificate from Trusted Root Certification \
      Authorities (certmgr.msc) whose file is ${CA_ROOT}\rootCA.pem." /SD IDOK
    Return
  ${EndIf}
  System::Call 'kernel32::SetEnvironmentVariableW(w "CAROOT", w "${CA_ROOT}") i'
  DetailPrint "Removing the local certificate authority of ${PRODUCT} from the trust store..."
  nsExec::ExecToLog '"$R0" -uninstall'
  Pop $0
  ${If} $0 == 0
    Delete "${CA_ROOT}\rootCA.pem"
    Delete "${CA_ROOT}\rootCA-key.pem"
    RMDir "${CA_ROOT}"
  ${Else}
    ; Kept, so that it can still be found and removed later.
    DetailPrint "mkcert -uninstall failed ($0); ${CA_ROOT}\rootCA.pem is kept."
  ${EndIf}
FunctionEnd

; Removes the program, its shortcuts, its log files and the trust in its local certificate
; authority. Downloads (in the user's Downloads folder) and certificates (in the roaming
; application data) are the user's and stay.
Section "Uninstall"
  SetShellVarContext current
  Call un.CloseRunningBridge
  Call un.RemoveLocalAuthority
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$SMSTARTUP\${PRODUCT}.lnk"
  Delete "$LOCALAPPDATA\${PRODUCT}\bridge.log"
  Delete "$LOCALAPPDATA\${PRODUCT}\bridge.log.1"
  RMDir "$LOCALAPPDATA\${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
