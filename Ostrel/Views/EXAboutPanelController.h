// The application's about panel: a frameless, centred window with the application's icon, its
// name and version, and the scrolling credits (the main bundle's resource "Credits" of type
// "html", else "rtf").  showWindow() runs the panel modally; a click on the icon picture (or
// Escape, or a close request) ends the modal loop, and the panel then fades out in steps of
// 0.2 of its opacity every 0.05 seconds.  Two actions open the maker's pages in the browser.
//
// A panel shown again while a fade still runs stops that fade and shows at full opacity.
//
// Main thread only.
#pragma once

#include <QLabel>
#include <QObject>
#include <QTimer>
#include <QUrl>

class QEventLoop;
class QTextBrowser;

// The picture in the panel: a press on it ends the panel's modal loop.
class EXAboutIV : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void pressed();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

class EXAboutPanelController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString versionString READ versionString CONSTANT)

public:
    explicit EXAboutPanelController(QObject* parent = nullptr) : QObject(parent) {}
    ~EXAboutPanelController() override;

    // Builds the panel on the first call, then shows it modally; returns when the modal loop
    // has ended (the fade-out then runs on the event loop).
    void showWindow();
    // "<application name> <version>".
    QString versionString() const;
    // Open the maker's pages in the user's browser.
    void showTwitterPage();
    void showFacebookPage();
    static QUrl twitterPage();
    static QUrl facebookPage();

    // Ends the modal loop (the picture's press, Escape, a close request); without one running,
    // starts the fade-out of a panel still shown.
    void end();
    // One step of the fade-out.
    void fade();
    // The panel's opacity (1 while shown, lowered by the fade, 1 again once hidden).
    float alpha() const { return alpha_; }
    bool isFading() const { return timer_.isActive(); }
    // --- the panel's parts (null before the first showing)
    QWidget* window() const { return window_; }
    EXAboutIV* picture() const { return picture_; }
    QTextBrowser* creditsView() const { return credits_; }
    QLabel* versionField() const { return version_; }
    int loadCount() const { return loads_; }

private:
    void load();
    void startFade();
    void setAlpha(float alpha);

    QWidget* window_ = nullptr;
    QEventLoop* loop_ = nullptr;
    EXAboutIV* picture_ = nullptr;
    QTextBrowser* credits_ = nullptr;
    QLabel* version_ = nullptr;
    QTimer timer_;
    float alpha_ = 1;
    int loads_ = 0;
};
