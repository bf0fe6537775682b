#include "Ostrel/EXNotifier.h"

EXNotifier& EXNotifier::defaultCenter() {
    // Never destroyed: observers may disconnect from it during static destruction.
    static EXNotifier* center = new EXNotifier;
    return *center;
}
