target_sources(HLVX11Tests PRIVATE
    X11DisplayTests.cpp
)
