// The examples of the Help menu: documents made by our own code the first time they are asked
// for, so that nothing large is kept with the program.  Each example writes a short movie with
// our encoder (a textured scene with a moving subject), then a document on it with a probe
// tracked on the subject, an effect that follows the probe, and a speed curve, saved as a
// package beside the movie.
//
// Main thread only (the document's tracking is waited for on the main thread's event loop).
#pragma once

#include <QString>
#include <QStringList>

// The names of the examples, in menu order.
QStringList mc_exampleNames();
// The folder the examples are made in: "Tarvix/Examples" in the user's data folder, beside
// "Tarvix/Compositions".
QString mc_examplesFolder();
// The package of the example `name` in `folder` (the examples folder when empty), made there
// when it does not exist yet (with no folder given, one made by an earlier version in
// "Tarvix/Tarvix/Examples" is taken).  Empty, with the reason in *error, for an unknown name or when
// it cannot be made.
QString mc_examplePackage(const QString& name, QString* error = nullptr, const QString& folder = {});
