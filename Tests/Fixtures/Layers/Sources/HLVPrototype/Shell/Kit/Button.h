/*
 * Empty type behind a header that Neighbour.cpp includes with no expected finding.
 */
#pragma once
struct Button {};
