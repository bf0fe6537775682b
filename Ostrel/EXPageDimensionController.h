// The paper sizes offered for printing, with their localised names.
#pragma once

#include <string>
#include <vector>

struct EXPageDefinition {
    std::string identifier;     // "A4", "USLetter", ...
    std::string localizedName;  // the text of "page-<identifier>" in OstrelResources' "translate"
    double width;               // millimetres
    double height;              // millimetres
};

class EXPageDimensionController {
public:
    // A3, A4, A5, JB5, USLetter, USLegal, Photo4x6, in this order.
    static std::vector<EXPageDefinition> pageDefinitions();

    // The index into pageDefinitions() of the default size: 4 (US letter) when the user's first
    // preferred language is English ("en", or US English "en-US"), otherwise 1 (A4).
    static int defaultPageIndexForCurrentLocale();
    // The same for a given list of preferred languages ("en", "en-US", "fr_FR", ...; "_" and "-" alike).
    static int defaultPageIndexForLanguages(const std::vector<std::string>& preferredLanguages);
};
