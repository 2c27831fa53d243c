#pragma once

#include <QWidget>

class QLabel;

namespace kelm {

// The small frameless window that shows the progress of an apply run.
class UpdateSplash : public QWidget
{
public:
    UpdateSplash();
    ~UpdateSplash() override;

    // The apply run's status callback: shows the window (centred, once) and
    // lets it paint while the run keeps the thread busy.
    void showStatus(const QString& text);
    QString statusText() const;

private:
    QLabel* m_status;
};

} // namespace kelm
