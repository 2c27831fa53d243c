/*
 * Builds the splash page: icon, title, status line, busy bar and a hidden retry button, centred in
 * one column. setStatus and showError switch between the busy state and the error state by
 * restyling the status line and swapping the bar and the button. A retry click goes back to the
 * busy state with a reconnecting text before it emits retryRequested, so the page already looks
 * busy when the receiver restarts start-up.
 */
#include "game/splashscreen.h"

#include "core/i18n.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelm {
namespace {

// Grey for status, red for errors. Each state change sets the status line's style sheet to one of
// these two, so an error colour never remains after a new status.
const QString kNormalStyle = QStringLiteral("color:#6e7781;");
const QString kErrorStyle = QStringLiteral("color:#b42318;");

} // namespace

SplashScreen::SplashScreen(QWidget* parent) : QWidget(parent)
{
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(QStringLiteral("#f0f2f5")));
    setPalette(pal);

    auto* icon = new QLabel(this);
    icon->setAlignment(Qt::AlignCenter);
    const QIcon appIcon = QApplication::windowIcon();
    // Without an application icon the icon label is left empty.
    if (!appIcon.isNull())
        icon->setPixmap(appIcon.pixmap(64, 64, QIcon::Normal, QIcon::Off));

    auto* title = new QLabel(QStringLiteral("KelmTool"), this);
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setPointSize(16);
    font.setBold(true);
    title->setFont(font);
    title->setStyleSheet(QStringLiteral("color:#24292f;"));

    m_status = new QLabel(i18n::tr(QStringLiteral("splash.starting")), this);
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setWordWrap(true);
    m_status->setStyleSheet(kNormalStyle);

    m_progress = new QProgressBar(this);
    // A 0..0 range makes the bar an endless busy indicator, not a percentage.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(240, 6);

    m_retry = new QPushButton(i18n::tr(QStringLiteral("splash.retry")), this);
    // The button is shown only by showError and hidden again by every other state change.
    m_retry->hide();
    connect(m_retry, &QPushButton::clicked, this, &SplashScreen::onRetryClicked);

    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(icon);
    layout->addSpacing(8);
    layout->addWidget(title);
    layout->addSpacing(4);
    layout->addWidget(m_status);
    layout->addSpacing(16);
    layout->addWidget(m_progress, 0, Qt::AlignHCenter);
    layout->addSpacing(8);
    layout->addWidget(m_retry, 0, Qt::AlignHCenter);
    layout->addStretch();
}

void SplashScreen::setStatus(const QString& text)
{
    m_status->setStyleSheet(kNormalStyle);
    m_status->setText(text);
    m_retry->hide();
    m_progress->show();
}

void SplashScreen::showError(const QString& text)
{
    m_status->setStyleSheet(kErrorStyle);
    m_status->setText(text);
    m_progress->hide();
    m_retry->show();
}

void SplashScreen::onRetryClicked()
{
    m_retry->hide();
    m_progress->show();
    m_status->setStyleSheet(kNormalStyle);
    m_status->setText(i18n::tr(QStringLiteral("splash.reconnecting")));
    emit retryRequested();
}

} // namespace kelm
