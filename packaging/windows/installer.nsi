; Per-user installer of Tavrin Bridge; built by scripts/build-installer.sh, which defines
; VERSION (shown), VI_VERSION (four numbers), BRIDGE_EXE, NOTICES, ICON and OUTFILE.
;
; Command line, besides NSIS's own /S (silent) and /D=folder:
;   uninstall.exe /REMOVEDATA   also removes the downloaded terrain data and the logs (the same as
;                               ticking the box)
;
; Simplified Chinese first, as the game's players speak it, and English. The language chosen is kept
; in the uninstall entry ("Installer Language"): an upgrade and the uninstaller speak it too.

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
Caption "$(SetupCaption)"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PUBLISHER}"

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
!define MUI_LANGDLL_REGISTRY_ROOT HKCU
!define MUI_LANGDLL_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MUI_LANGDLL_REGISTRY_VALUENAME "Installer Language"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
; The finish page says only what is true when it shows: installed, not yet running. The Bridge
; starts when the player leaves it with the box ticked.
!define MUI_FINISHPAGE_TITLE "$(FinishTitle)"
!define MUI_FINISHPAGE_TEXT "$(FinishText)"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "$(FinishRunText)"
!define MUI_FINISHPAGE_RUN_FUNCTION StartBridge
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

!include "installer_strings.nsh"

VIProductVersion "${VI_VERSION}"
VIFileVersion "${VI_VERSION}"
!macro VersionKeys LANG DESCRIPTION
  VIAddVersionKey /LANG=${LANG} "ProductName" "${PRODUCT}"
  VIAddVersionKey /LANG=${LANG} "CompanyName" "${PUBLISHER}"
  VIAddVersionKey /LANG=${LANG} "LegalCopyright" "© ${PUBLISHER}"
  VIAddVersionKey /LANG=${LANG} "FileDescription" "${DESCRIPTION}"
  VIAddVersionKey /LANG=${LANG} "FileVersion" "${VERSION}"
  VIAddVersionKey /LANG=${LANG} "ProductVersion" "${VERSION}"
!macroend
!insertmacro VersionKeys ${LANG_SIMPCHINESE} "${PRODUCT} 安装程序"
!insertmacro VersionKeys ${LANG_ENGLISH} "${PRODUCT} Setup"

!insertmacro StopBridgeFunction ""
!insertmacro StopBridgeFunction "un."

Section "$(SecProgramName)" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  ; An older Bridge holds its program file open; an upgrade replaces it.
  Call StopRunningBridge
  File "/oname=${EXE_NAME}" "${BRIDGE_EXE}"
  File "/oname=${NOTICES_NAME}" "${NOTICES}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0 SW_SHOWNORMAL "" "$(ShortcutDescription)"
  CreateShortcut "${NOTICES_SHORTCUT}" "$INSTDIR\${NOTICES_NAME}"
SectionEnd

Section "$(SecAutostartName)" SecAutostart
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
  ; Also where the finish page would keep it, which a silent install never shows.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Installer Language" $LANGUAGE
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function .onInit
  ; The language kept from an earlier install, else the player's choice (the system's preselected).
  !insertmacro MUI_LANGDLL_DISPLAY
  ; An upgrade keeps "start at sign-in" off when the earlier installation had it off.
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $1 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $0 != ""
  ${AndIf} $1 == ""
    !insertmacro UnselectSection ${SecAutostart}
  ${EndIf}
FunctionEnd

; Started without waiting, so the installer ends at once; a second copy ends by itself.
Function StartBridge
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\${EXE_NAME}"'
FunctionEnd

; A silent install (an upgrade by a script) shows no finish page: it starts the Bridge again as the
; player had it, running.
Function .onInstSuccess
  ${If} ${Silent}
    Call StartBridge
  ${EndIf}
FunctionEnd

Section "un.$(SecProgramName)" UnSecProgram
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
Section /o "un.$(UnSecDataName)" UnSecTerrain
  RMDir /r "${DATA_DIR}\TavrinTerrain"
  RMDir /r "${DATA_DIR}\BridgeCache"
  RMDir /r "${DATA_DIR}\Logs"
  RMDir "${DATA_DIR}"
SectionEnd

Function un.onInit
  !insertmacro MUI_UNGETLANGUAGE
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${UnSecTerrain}
  ${EndIf}
FunctionEnd
