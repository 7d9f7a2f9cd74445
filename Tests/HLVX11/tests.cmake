target_sources(HLVX11Tests PRIVATE
    X11DisplayTests.cpp
    PasteTargetClient.cpp
    TextInsertionX11Tests.cpp
)
