target_sources(HLVX11Tests PRIVATE
    KeyEventTapTests.cpp
    ShortcutRecorderX11Tests.cpp
    X11DisplayTests.cpp
    PasteTargetClient.cpp
    TextInsertionX11Tests.cpp
)
