/*
 * Empty type whose header ReachesUp.cpp includes as an expected upward case.
 */
#pragma once
struct Frame {};
