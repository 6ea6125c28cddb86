; Per-user installer of Tavrin Bridge; built by scripts/build-installer.sh, which defines
; VERSION (shown), VI_VERSION (four numbers), BRIDGE_EXE, NOTICES, ICON and OUTFILE.
;
; Command line, besides NSIS's own /S (silent) and /D=folder:
;   uninstall.exe /REMOVEDATA   also removes the downloaded terrain data and the logs (the same as
;                               ticking the box)

!ifndef VERSION | VI_VERSION | BRIDGE_EXE | NOTICES | ICON | OUTFILE
  !error "define VERSION, VI_VERSION, BRIDGE_EXE, NOTICES, ICON and OUTFILE (scripts/build-installer.sh does)"
!endif
; The same sources give the same installer: no build machine's file times inside.
SetDateSave off

Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define PRODUCT "Tavrin Bridge"
!define PUBLISHER "Tavrin"
!define EXE_NAME "tavrin-bridge.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TavrinBridge"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Tavrin Bridge"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define NOTICES_NAME "THIRD-PARTY-NOTICES.txt"
!define NOTICES_SHORTCUT "$SMPROGRAMS\${PRODUCT} third-party notices.lnk"
; The Bridge's own data folder: downloaded terrain (current and older layout) and logs.
!define DATA_DIR "$LOCALAPPDATA\Tavrin"

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} Setup"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PUBLISHER}"

VIProductVersion "${VI_VERSION}"
VIFileVersion "${VI_VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "© ${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"

!include MUI2.nsh
!include LogicLib.nsh
!include Sections.nsh
!include FileFunc.nsh
!include Util.nsh
!include "stop_bridge.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "${PRODUCT} is running"
!define MUI_FINISHPAGE_TEXT "${PRODUCT} has started. Its icon is in the notification area of the taskbar, and it is in the Start menu."
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

!insertmacro StopBridgeFunction ""
!insertmacro StopBridgeFunction "un."

Section "${PRODUCT}" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  ; An older Bridge holds its program file open; an upgrade replaces it.
  Call StopRunningBridge
  File "/oname=${EXE_NAME}" "${BRIDGE_EXE}"
  File "/oname=${NOTICES_NAME}" "${NOTICES}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0 SW_SHOWNORMAL "" "Relays the game's telemetry to the Tavrin web app"
  CreateShortcut "${NOTICES_SHORTCUT}" "$INSTDIR\${NOTICES_NAME}"
SectionEnd

Section "Start at sign-in" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE_NAME}"'
SectionEnd

Section "-Register"
  ${IfNot} ${SectionIsSelected} ${SecAutostart}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function .onInit
  ; An upgrade keeps "start at sign-in" off when the earlier installation had it off.
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $1 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $0 != ""
  ${AndIf} $1 == ""
    !insertmacro UnselectSection ${SecAutostart}
  ${EndIf}
FunctionEnd

; Started without waiting, so a silent install ends at once; a second copy ends by itself.
Function .onInstSuccess
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\${EXE_NAME}"'
FunctionEnd

Section "un.${PRODUCT}" UnSecProgram
  SectionIn RO
  Call un.StopRunningBridge
  Delete "${SHORTCUT}"
  Delete "${NOTICES_SHORTCUT}"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\${UNINSTALLER}"
  Delete "$INSTDIR\${NOTICES_NAME}"
  ; Never recursive: the folder goes only when nothing else was put in it.
  RMDir "$INSTDIR"
SectionEnd

; The logs stay with the terrain data, for a report after uninstalling, unless the player asks.
Section /o "un.Also remove downloaded terrain data and logs" UnSecTerrain
  RMDir /r "${DATA_DIR}\TavrinTerrain"
  RMDir /r "${DATA_DIR}\BridgeCache"
  RMDir /r "${DATA_DIR}\Logs"
  RMDir "${DATA_DIR}"
SectionEnd

Function un.onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${UnSecTerrain}
  ${EndIf}
FunctionEnd
