/*
 * Builds a fixed-size, frameless, always-on-top tool window with a bold title and a word-wrapped
 * status label; showStatus replaces the label text, centres the window on first show and repaints
 * it.
 */
#include "updater/updatesplash.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace kelm {

UpdateSplash::UpdateSplash() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setFixedSize(360, 90);
    setStyleSheet(QStringLiteral("QWidget{background:#1f2430;border:1px solid #2ea043;border-radius:10px;}"
                                 "QLabel{color:#ffffff;font-size:13px;}"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    auto* title = new QLabel(QStringLiteral("KelmTool"), this);
    title->setStyleSheet(QStringLiteral("font-weight:700;font-size:15px;"));
    m_status = new QLabel(QStringLiteral("Đang khởi động…"), this);
    m_status->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(m_status);
}

UpdateSplash::~UpdateSplash() = default;

void UpdateSplash::showStatus(const QString& text)
{
    m_status->setText(text);
    // Centres only while hidden, so later updates keep the current position; without a primary
    // screen it is shown unmoved.
    if (!isVisible()) {
        if (QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->geometry().center() - rect().center());
        show();
    }
    raise();
    // Besides painting, processEvents dispatches any other pending events of this thread before
    // returning.
    QApplication::processEvents();
}

QString UpdateSplash::statusText() const
{
    return m_status->text();
}

} // namespace kelm
