; The Windows installer of Tessary, Tessary-Viravev.exe: a per-user installation that needs no administrator
; rights. It puts Tessary.exe into %LocalAppData%\Programs\Tessary, adds a Start-menu shortcut and an entry
; in the user's installed programs (with its uninstaller), and installs over an older version in place. It
; never asks for a restart: the only file it replaces is Tessary.exe, and only while no copy of it runs.
;
; The stored sign-in (%AppData%\Quorvane Remote\viravev.bin) lives outside the program folder, so an
; upgrade keeps it; uninstalling removes it together with the program.
;
; Built by packaging/CMakeLists.txt:
;   makensis -INPUTCHARSET UTF8 -DVERSION=0.8.6 -DVERSION4=0.8.6.0 -DEXE=Tessary.exe -DICON=tessary.ico
;            -DWIZARD=wizard.bmp -DOUTFILE=Tessary-Viravev.exe -DNAME=Tessary-Viravev
;            -DSITE=https://tessary.com tessary.nsi

!ifndef VERSION | VERSION4 | EXE | ICON | WIZARD | OUTFILE | NAME | SITE
  !error "VERSION, VERSION4, EXE, ICON, WIZARD, OUTFILE, NAME and SITE must be defined (-D)"
!endif

Unicode true
; Tessary.exe is a 64-bit program; so is its installer.
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS all
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define PRODUCT "Tessary"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessary"
!define UNINSTALLER "Uninstall.exe"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Tessary"
; An upgrade goes where the installed version is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${WIZARD}"
!define MUI_ABORTWARNING
; Nothing to choose: the installation starts at once and ends on a page that can open the program.
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "O Tessary está instalado"
!define MUI_FINISHPAGE_TEXT "Você encontra o Tessary no menu Iniciar."
!define MUI_FINISHPAGE_RUN "$INSTDIR\Tessary.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Abrir o Tessary agora"
!define MUI_FINISHPAGE_NOREBOOTSUPPORT
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "O Tessary será removido da pasta abaixo, e com ele o acesso salvo neste computador: depois de instalá-lo outra vez, entre de novo com sua conta. Clique em Desinstalar para continuar."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "PortugueseBR"

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "FileDescription" "Instalador do Tessary ${VERSION}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "OriginalFilename" "${NAME}.exe"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "LegalCopyright" "${PRODUCT}"

; Windows does not let a running program's file be replaced or removed. Tessary ends by itself about two
; minutes after its last window was closed (or at once when it accepted an update), so ask the technician
; to close it and try again rather than end it under an open session window. A silent run cannot ask: it
; stops with exit status 2 and changes nothing.
!macro WAIT_UNTIL_CLOSED
  ${If} ${FileExists} "$INSTDIR\Tessary.exe"
    ${Do}
      ClearErrors
      FileOpen $0 "$INSTDIR\Tessary.exe" a
      ${IfNot} ${Errors}
        FileClose $0
        ${Break}
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "O Tessary está aberto.$\r$\n$\r$\nFeche as janelas do Tessary e escolha Repetir. Depois que a última janela é fechada, ele ainda leva até dois minutos para terminar." /SD IDCANCEL IDRETRY tessary_retry
      SetErrorLevel 2
      Quit
      tessary_retry:
    ${Loop}
  ${EndIf}
!macroend

Section "Tessary"
  SetShellVarContext current
  !insertmacro WAIT_UNTIL_CLOSED
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=Tessary.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortcut "$SMPROGRAMS\Tessary.lnk" "$INSTDIR\Tessary.exe" "" "$INSTDIR\Tessary.exe" 0 SW_SHOWNORMAL "" "Suporte remoto para técnicos"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${SITE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Tessary.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  !insertmacro WAIT_UNTIL_CLOSED
  Delete "$SMPROGRAMS\Tessary.lnk"
  Delete "$INSTDIR\Tessary.exe"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only when empty: whatever else someone put there is theirs.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The stored sign-in goes with the program; the folder stays when other files live in it.
  Delete "$APPDATA\Quorvane Remote\viravev.bin"
  RMDir "$APPDATA\Quorvane Remote"
SectionEnd
