/*
 * Supplies the title and symbol name of each settings tab from one constant table, which both
 * public functions read through the same search.
 */
#include "HLVPrototype/Shell/Tabs/SettingsTab.h"

namespace hlv {

namespace {

struct TabText {
    SettingsTab tab;
    const char* title;
    const char* symbol;
};

constexpr TabText kTabs[] = {
    {SettingsTab::general, "General", "gear"},
    {SettingsTab::languages, "Languages", "globe"},
    {SettingsTab::speechModels, "Speech Models", "waveform.badge.magnifyingglass"},
    {SettingsTab::vocabulary, "Vocabulary", "text.book.closed"},
    {SettingsTab::history, "History", "clock"},
    {SettingsTab::permissions, "Permissions", "hand.raised"},
    {SettingsTab::support, "Support", "heart"},
    {SettingsTab::credits, "Credits", "heart.text.square"},
};

const TabText& textOf(SettingsTab tab) {
    for (const auto& entry : kTabs)
        if (entry.tab == tab)
            return entry;
    // Reached only by a value that has no row above; it then borrows the texts of General, so a
    // new tab needs its own row.
    return kTabs[0];
}

} // namespace

QString title(SettingsTab tab) {
    return QString::fromLatin1(textOf(tab).title);
}

QString systemImage(SettingsTab tab) {
    return QString::fromLatin1(textOf(tab).symbol);
}

} // namespace hlv
