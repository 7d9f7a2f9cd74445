/*
 * Empty type whose header Neighbour.cpp includes as an expected sideways case.
 */
#pragma once
struct HistoryList {};
