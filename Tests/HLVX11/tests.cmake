target_sources(HLVX11Tests PRIVATE
    KeyEventTapTests.cpp
    X11DisplayTests.cpp
    PasteTargetClient.cpp
    TextInsertionX11Tests.cpp
    PermissionBackendX11Tests.cpp
)
