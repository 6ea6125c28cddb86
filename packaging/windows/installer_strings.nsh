; Every text of the installer and the uninstaller that NSIS does not bring, in each of their
; languages. Included after the MUI_LANGUAGE lines, which define the LANG_ names.

LangString SetupCaption ${LANG_SIMPCHINESE} "${PRODUCT} ${VERSION} 安装"
LangString SetupCaption ${LANG_ENGLISH} "${PRODUCT} ${VERSION} Setup"

LangString SecProgramName ${LANG_SIMPCHINESE} "${PRODUCT}"
LangString SecProgramName ${LANG_ENGLISH} "${PRODUCT}"
LangString SecAutostartName ${LANG_SIMPCHINESE} "登录时启动"
LangString SecAutostartName ${LANG_ENGLISH} "Start at sign-in"
LangString UnSecDataName ${LANG_SIMPCHINESE} "同时删除已下载的地形数据和日志"
LangString UnSecDataName ${LANG_ENGLISH} "Also remove downloaded terrain data and logs"

LangString ShortcutDescription ${LANG_SIMPCHINESE} "将游戏的遥测数据转发给 Tavrin 网页应用"
LangString ShortcutDescription ${LANG_ENGLISH} "Relays the game's telemetry to the Tavrin web app"

LangString FinishTitle ${LANG_SIMPCHINESE} "${PRODUCT} 已安装"
LangString FinishTitle ${LANG_ENGLISH} "${PRODUCT} is installed"
LangString FinishText ${LANG_SIMPCHINESE} "${PRODUCT} 已安装，可在“开始”菜单中找到。运行时，它的图标显示在任务栏的通知区域。"
LangString FinishText ${LANG_ENGLISH} "${PRODUCT} is installed and in the Start menu. While it runs, its icon is in the notification area of the taskbar."
LangString FinishRunText ${LANG_SIMPCHINESE} "立即启动 ${PRODUCT}"
LangString FinishRunText ${LANG_ENGLISH} "Start ${PRODUCT} now"

; $R4 is the process id when these are shown.
LangString StoppingBridge ${LANG_SIMPCHINESE} "正在停止 ${PRODUCT}（进程 $R4）"
LangString StoppingBridge ${LANG_ENGLISH} "Stopping ${PRODUCT} (process $R4)"
LangString EndingBridge ${LANG_SIMPCHINESE} "${PRODUCT} 未能关闭，正在结束它"
LangString EndingBridge ${LANG_ENGLISH} "${PRODUCT} did not close; ending it"
