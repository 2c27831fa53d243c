#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace kelm {

// The first page of the main window while start-up loads the first web-UI
// page: a busy indicator with a status line, or an error with a retry button.
class SplashScreen : public QWidget
{
    Q_OBJECT
public:
    explicit SplashScreen(QWidget* parent = nullptr);

    void setStatus(const QString& text);
    void showError(const QString& text);

    QLabel* statusLabel() const { return m_status; }
    QProgressBar* progressBar() const { return m_progress; }
    QPushButton* retryButton() const { return m_retry; }

signals:
    void retryRequested();

private:
    void onRetryClicked();

    QLabel* m_status = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_retry = nullptr;
};

} // namespace kelm
