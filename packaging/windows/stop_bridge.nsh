; Stops every running tavrin-bridge.exe started from $INSTDIR (and no other program): first asks
; it to close by posting WM_CLOSE to its top-level windows, as taskkill without /F does (the
; Bridge's hidden stop window ends it), then ends it if it still runs after a grace period. Defined for the installer and the uninstaller:
; !insertmacro StopBridgeFunction "" / "un."

!define /ifndef BRIDGE_CLOSE_GRACE_MS 8000
!define /ifndef BRIDGE_PID_SLOTS 4096
!define /math BRIDGE_PID_BYTES ${BRIDGE_PID_SLOTS} * 4
!define /ifndef WM_CLOSE 0x0010
; PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE
!define /ifndef BRIDGE_PROCESS_ACCESS 0x101001
!define /ifndef WAIT_TIMEOUT 0x102

!macro StopBridgeFunction un
; Posts WM_CLOSE to each top-level window owned by process id $R4.
Function ${un}CloseBridgeWindows
  Push $0
  Push $1
  StrCpy $0 0
  ${Do}
    System::Call 'user32::FindWindowExW(p 0, p r0, p 0, p 0) p .r0'
    ${IfThen} $0 P= 0 ${|} ${ExitDo} ${|}
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    ${If} $1 = $R4
      System::Call 'user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0)'
    ${EndIf}
  ${Loop}
  Pop $1
  Pop $0
FunctionEnd

; Stops process $R4 (handle $R6) gracefully, else ends it; closes the handle.
Function ${un}StopBridgeProcess
  Push $0
  DetailPrint "$(StoppingBridge)"
  Call ${un}CloseBridgeWindows
  System::Call 'kernel32::WaitForSingleObject(p R6, i ${BRIDGE_CLOSE_GRACE_MS}) i .r0'
  ${If} $0 = ${WAIT_TIMEOUT}
    DetailPrint "$(EndingBridge)"
    System::Call 'kernel32::TerminateProcess(p R6, i 1)'
    System::Call 'kernel32::WaitForSingleObject(p R6, i 5000)'
  ${EndIf}
  System::Call 'kernel32::CloseHandle(p R6)'
  Pop $0
FunctionEnd

Function ${un}StopRunningBridge
  Push $R0 ; process id table
  Push $R1 ; bytes filled
  Push $R2 ; offset into the table
  Push $R3 ; address of one entry
  Push $R4 ; process id
  Push $R5 ; path of the Bridge in this installation
  Push $R6 ; process handle
  Push $R7 ; image path of the process
  StrCpy $R5 "$INSTDIR\tavrin-bridge.exe"
  System::Alloc ${BRIDGE_PID_BYTES}
  Pop $R0
  System::Call 'kernel32::K32EnumProcesses(p R0, i ${BRIDGE_PID_BYTES}, *i .R1) i .R3'
  ${If} $R3 = 0
    StrCpy $R1 0
  ${EndIf}
  StrCpy $R2 0
  ${DoWhile} $R2 < $R1
    IntPtrOp $R3 $R0 + $R2
    IntOp $R2 $R2 + 4
    System::Call '*$R3(i .R4)'
    System::Call 'kernel32::OpenProcess(i ${BRIDGE_PROCESS_ACCESS}, i 0, i R4) p .R6'
    ${IfThen} $R6 P= 0 ${|} ${Continue} ${|}
    System::Call 'kernel32::QueryFullProcessImageNameW(p R6, i 0, w .R7, *i ${NSIS_MAX_STRLEN}) i .R3'
    ${If} $R3 <> 0
    ${AndIf} $R7 == $R5
      Call ${un}StopBridgeProcess
    ${Else}
      System::Call 'kernel32::CloseHandle(p R6)'
    ${EndIf}
  ${Loop}
  System::Free $R0
  Pop $R7
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
!macroend
