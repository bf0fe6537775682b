/*
 * Lists the paper sizes with their display names and picks a default from the user's languages.
 * The default is a bare position in the list, so the order of the size table and the returned 1
 * and 4 must change together.
 */
#include "Ostrel/EXPageDimensionController.h"

#include "platform/Bundle.h"

#include <QLocale>
#include <QStringList>

std::vector<EXPageDefinition> EXPageDimensionController::pageDefinitions() {
    struct Size { const char* identifier; double width, height; };
    static const Size kSizes[] = {
        {"A3", 297, 420}, {"A4", 210, 297}, {"A5", 148, 210}, {"JB5", 182, 257},
        {"USLetter", 216, 279}, {"USLegal", 216, 356}, {"Photo4x6", 101.6, 152.4},
    };
    plat::BundleRef resources = ex_bundleNamed("OstrelResources");
    std::vector<EXPageDefinition> pages;
    for (const Size& s : kSizes) {
        // For A4 the key is "page-A4"; it also serves as the visible name when the resource bundle
        // is not found.
        const std::string key = std::string("page-") + s.identifier;
        pages.push_back({s.identifier, resources ? resources->localizedString(key) : key, s.width,
                         s.height});
    }
    return pages;
}

int EXPageDimensionController::defaultPageIndexForCurrentLocale() {
    std::vector<std::string> languages;
    for (const QString& language : QLocale::system().uiLanguages())
        languages.push_back(language.toStdString());
    return defaultPageIndexForLanguages(languages);
}

int EXPageDimensionController::defaultPageIndexForLanguages(const std::vector<std::string>& preferredLanguages) {
    if (preferredLanguages.empty())
        return 1;
    // "en" names English without a region; desktop locales add one ("en-US", "en_GB"): of
    // those, US English is taken for letter paper and the others for A4.
    std::string first = preferredLanguages.front();
    for (char& c : first)
        if (c == '_')
            c = '-';
    // The whole chain of comparisons is the condition of the `?:`. "en_US" has become "en-US" and
    // gives 4; "en_GB" gives 1. The comparison is case-sensitive.
    return first == "en" || first == "en-US" || first.starts_with("en-US-") ? 4 : 1;
}
