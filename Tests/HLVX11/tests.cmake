target_sources(HLVX11Tests PRIVATE
    AppInstanceTests.cpp
    AppProcessTests.cpp
    AppQuitTests.cpp
    AppUpdateTrialTests.cpp
    ClipboardHandoverX11Tests.cpp
    AltShortcutX11Tests.cpp
    KeyEventTapTests.cpp
    ShortcutRecorderX11Tests.cpp
    X11DisplayTests.cpp
    PasteTargetClient.cpp
    TextInsertionX11Tests.cpp
    UnreadPasteX11Tests.cpp
    DictationPasteX11Tests.cpp
    PermissionBackendX11Tests.cpp
    DesktopIdentityX11Tests.cpp
    WindowFocusX11Tests.cpp
)
