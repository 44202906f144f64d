; The per-user installer of Corvane Skyloom: no administrator rights, installs to
; %LOCALAPPDATA%\Programs\Corvane Skyloom, upgrades in place, and an uninstaller that keeps the
; user's settings, logs and pairing unless asked to take them too.
;
; Built by scripts/release, which passes the version, the executable, the icon and the output:
;   makensis -DVERSION=0.1.0 -DEXE=...\CorvaneSkyloom.exe -DICON=...\skyloom.ico \
;            -DOUTFILE=...\CorvaneSkyloom-0.1.0-setup.exe packaging/skyloom.nsi
;
; Command line: /S installs or uninstalls silently; the installer's /RESTART starts the installed
; program once the install has succeeded (the program's own update starts it with /S /RESTART and
; ends); the uninstaller's /REMOVEDATA also removes the settings, logs and this PC's pairing
; (silent uninstalls keep them otherwise).

!ifndef VERSION | EXE | ICON | OUTFILE
  !error "VERSION, EXE, ICON and OUTFILE must be defined (see scripts/release)"
!endif

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
; Reproducible output: no file times stored, one solid LZMA stream.
SetDateSave off
SetCompressor /SOLID lzma
SetCompressorDictSize 8
CRCCheck on

; A file that cannot be written fails the install; it is never skipped.
AllowSkipFiles off

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh
!include nsDialogs.nsh

!define APP_NAME "Corvane Skyloom"
!define PUBLISHER "Corvane"
!define EXE_NAME "CorvaneSkyloom.exe"
!define UNINSTALLER "Uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneSkyloom"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
!define RUN_VALUE "CorvaneSkyloom"
; The program's main window and its window-menu Exit command (ui/skyloom_app.h).
!define WINDOW_CLASS "CorvaneSkyloomWindow"
!define EXIT_COMMAND 0x0110
; The Credential Manager entry that holds the device token: service, and the name an entry gets
; when another tool already held the service's name.
!define CREDENTIAL "Corvane Skyloom"
!define CREDENTIAL_ACCOUNT "device_token"
!define CREDENTIAL_FALLBACK "device_token@Corvane Skyloom"
!define DATA_DIR "$APPDATA\Corvane\Skyloom"
!define SHORTCUT "$SMPROGRAMS\${APP_NAME}.lnk"

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
; An upgrade goes where the installed copy is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP_NAME} ${VERSION}"
Caption "${APP_NAME} Setup"
UninstallCaption "${APP_NAME} Uninstall"
ShowInstDetails hide
ShowUninstDetails hide

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${APP_NAME} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Corvane"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE_NAME}"
!define MUI_FINISHPAGE_RUN_TEXT "Launch ${APP_NAME}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.DataPageCreate un.DataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Var RemoveData
Var RemoveDataBox

; Asks a running instance to close and waits for its process to end; it is never killed. The
; program's own Exit first, then the close request other programs send. A window that has gone
; says nothing about its process, which still writes its last log line and holds its executable:
; only the process's end counts. Aborts when it stays.
!macro CLOSE_RUNNING_INSTANCE prefix
Function ${prefix}CloseRunningInstance
  retry:
  StrCpy $6 0
  find:
  FindWindow $0 "${WINDOW_CLASS}"
  ${If} $0 == 0
    Return
  ${EndIf}
  System::Call "user32::GetWindowThreadProcessId(p r0, *i 0 r1) i"
  ; SYNCHRONIZE: enough to wait for the process, nothing more.
  System::Call "kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2"
  ${If} $2 == 0
    ; The window went between the two calls, or its process cannot be waited for: look again
    ; for a while, then treat it as still running.
    IntOp $6 $6 + 1
    ${If} $6 < 60
      Sleep 250
      Goto find
    ${EndIf}
    StrCpy $3 1
  ${Else}
    DetailPrint "Asking the running ${APP_NAME} to close"
    System::Call "user32::PostMessageW(p r0, i ${WM_SYSCOMMAND}, p ${EXIT_COMMAND}, p 0) i"
    ; 0 once the process has ended, else (0x102) after 15 s.
    System::Call "kernel32::WaitForSingleObject(p r2, i 15000) i .r3"
    ${If} $3 != 0
      System::Call "user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0) i"
      System::Call "kernel32::WaitForSingleObject(p r2, i 15000) i .r3"
    ${EndIf}
    System::Call "kernel32::CloseHandle(p r2)"
  ${EndIf}
  ${If} $3 == 0
    ; Another window of the program (another instance) may still be open.
    Goto retry
  ${EndIf}
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
    "${APP_NAME} is still running. Choose Exit in its tray menu, then Retry." \
    /SD IDCANCEL IDRETRY retry
  SetErrorLevel 3
  Abort "${APP_NAME} is still running."
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_INSTANCE ""
!insertmacro CLOSE_RUNNING_INSTANCE "un."

; Ends the install unsuccessfully (exit status 2) because $0 could not be written; what was
; installed before stays as it was, the Apps & features entry included.
Function FailInstall
  DetailPrint "Could not write $0"
  MessageBox MB_OK|MB_ICONSTOP \
    "Setup could not write $0.$\r$\nClose any program that uses it and run setup again." /SD IDOK
  SetErrorLevel 2
  Abort "Could not write $0"
FunctionEnd

; Waits up to 15 s until the installed executable, if any, can be opened for writing by setup
; alone: a process that still runs it (its window may be gone already) or holds it open lets go
; of it. Fails the install when it does not.
Function WaitUntilReplaceable
  StrCpy $0 "$INSTDIR\${EXE_NAME}"
  ${IfNot} ${FileExists} "$0"
    Return
  ${EndIf}
  StrCpy $1 0
  ${Do}
    ; GENERIC_WRITE, no sharing, OPEN_EXISTING.
    System::Call "kernel32::CreateFileW(w r0, i 0x40000000, i 0, p 0, i 3, i 0x80, p 0) p .r2"
    ${If} $2 != -1
      System::Call "kernel32::CloseHandle(p r2)"
      Return
    ${EndIf}
    Sleep 250
    IntOp $1 $1 + 250
  ${LoopUntil} $1 >= 15000
  Call FailInstall
FunctionEnd

Section "Corvane Skyloom" SecProgram
  SectionIn RO
  Call CloseRunningInstance
  SetOutPath "$INSTDIR"
  Call WaitUntilReplaceable
  SetOverwrite on
  ClearErrors
  File "/oname=${EXE_NAME}" "${EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  ; Nothing below (the Apps & features entry with the new version above all) may claim an
  ; install that did not happen.
  ${If} ${Errors}
    StrCpy $0 "$INSTDIR\${EXE_NAME}"
    Call FailInstall
  ${EndIf}

  CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; The program's own update: it started setup and ended, and comes back as the new version.
Function .onInstSuccess
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/RESTART" $1
  ${IfNot} ${Errors}
    Exec '"$INSTDIR\${EXE_NAME}"'
  ${EndIf}
FunctionEnd

Function un.onInit
  StrCpy $RemoveData 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    StrCpy $RemoveData 1
  ${EndIf}
FunctionEnd

Function un.DataPageCreate
  !insertmacro MUI_HEADER_TEXT "Your data" "Choose what else to remove."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 36u \
    "Your settings, your logbook of landings, the log and this PC's pairing with Corvane stay, so that a later install carries on where this one stopped."
  Pop $0
  ${NSD_CreateCheckbox} 0 44u 100% 12u "Also remove my settings, logbook, logs and this PC's pairing"
  Pop $RemoveDataBox
  ${If} $RemoveData == 1
    ${NSD_Check} $RemoveDataBox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function un.DataPageLeave
  ${NSD_GetState} $RemoveDataBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $RemoveData 1
  ${Else}
    StrCpy $RemoveData 0
  ${EndIf}
FunctionEnd

; Deletes the generic credential named $0 only when it is this program's, the one whose user name
; is "device_token": other tools may keep an entry under the same name.
Function un.DeleteOwnCredential
  ; CRED_TYPE_GENERIC = 1; a missing entry is nothing to do.
  System::Call "advapi32::CredReadW(w r0, i 1, i 0, *p .r1) i .r2"
  ${If} $2 == 0
    Return
  ${EndIf}
  ; CREDENTIALW.UserName, at offset 72 in the 64-bit layout.
  IntPtrOp $3 $1 + 72
  System::Call "*$3(p .r4)"
  StrCpy $5 1
  ${If} $4 != 0
    System::Call "kernel32::lstrcmpW(p r4, w '${CREDENTIAL_ACCOUNT}') i .r5"
  ${EndIf}
  System::Call "advapi32::CredFree(p r1)"
  ${If} $5 == 0
    System::Call "advapi32::CredDeleteW(w r0, i 1, i 0) i"
  ${EndIf}
FunctionEnd

; The sign-in entry goes only when it starts this install's program: another copy (a portable
; one, another install folder) keeps its own. Windows' Startup-apps switch for it goes with it.
Function un.RemoveOwnRunValue
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} ${Errors}
    Return
  ${EndIf}
  ; The program registers '"<folder>\CorvaneSkyloom.exe" --tray'.
  StrCpy $1 '"$INSTDIR\${EXE_NAME}"'
  StrLen $2 $1
  StrCpy $3 $0 $2
  ; StrCmp ignores letter case, as Windows paths do.
  ${If} $3 == $1
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
    DeleteRegValue HKCU "${APPROVED_RUN_KEY}" "${RUN_VALUE}"
  ${Else}
    DetailPrint "Kept the sign-in entry of another copy: $0"
  ${EndIf}
FunctionEnd

; Removes the folder $R0 with everything in it. A junction or symbolic link inside (or $R0
; itself being one) is removed as a link: what it points to is never entered.
Function un.RemoveTree
  Push $R1
  Push $R2
  Push $R3
  System::Call "kernel32::GetFileAttributesW(w R0) i .R3"
  ${If} $R3 = -1
    Goto done
  ${EndIf}
  ; FILE_ATTRIBUTE_REPARSE_POINT
  IntOp $R1 $R3 & 0x400
  ${If} $R1 <> 0
    Call un.RemoveLink
    Goto done
  ${EndIf}
  FindFirst $R1 $R2 "$R0\*"
  ${DoWhile} $R2 != ""
    ${If} $R2 != "."
    ${AndIf} $R2 != ".."
      Push $R0
      StrCpy $R0 "$R0\$R2"
      System::Call "kernel32::GetFileAttributesW(w R0) i .R3"
      IntOp $R2 $R3 & 0x400
      IntOp $R3 $R3 & 0x10
      ${If} $R2 <> 0
        Call un.RemoveLink
      ${ElseIf} $R3 <> 0
        Call un.RemoveTree
      ${Else}
        Delete "$R0"
      ${EndIf}
      Pop $R0
    ${EndIf}
    FindNext $R1 $R2
  ${Loop}
  FindClose $R1
  RMDir "$R0"
  done:
  Pop $R3
  Pop $R2
  Pop $R1
FunctionEnd

; Removes the link $R0 itself: a folder link with RemoveDirectory, a file link with DeleteFile;
; neither follows it.
Function un.RemoveLink
  System::Call "kernel32::RemoveDirectoryW(w R0) i .r9"
  ${If} $9 = 0
    System::Call "kernel32::DeleteFileW(w R0) i"
  ${EndIf}
FunctionEnd

Section "un.Corvane Skyloom"
  Call un.CloseRunningInstance
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only this program's own files went; a folder that still holds anything else stays.
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"

  Call un.RemoveOwnRunValue
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ${If} $RemoveData == 1
    DetailPrint "Removing the settings, the logbook, the logs and this PC's pairing"
    ; When the Corvane folder itself is a link, only the link goes.
    StrCpy $R0 "$APPDATA\Corvane"
    System::Call "kernel32::GetFileAttributesW(w R0) i .r0"
    IntOp $1 $0 & 0x400
    ${If} $0 <> -1
    ${AndIf} $1 <> 0
      Call un.RemoveLink
    ${Else}
      StrCpy $R0 "${DATA_DIR}"
      Call un.RemoveTree
      RMDir "$APPDATA\Corvane"
    ${EndIf}
    StrCpy $0 "${CREDENTIAL}"
    Call un.DeleteOwnCredential
    StrCpy $0 "${CREDENTIAL_FALLBACK}"
    Call un.DeleteOwnCredential
  ${EndIf}
SectionEnd
