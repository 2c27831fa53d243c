/*
 * Shows the updater's message boxes. Each box is built as an UpdateBox with the shared title and
 * handed to one process-wide presenter, which a caller may replace; when no presenter is set, a
 * modal QMessageBox is shown. outcomeBox maps each run outcome to an icon and a text, and
 * showUpdateOutcome chains it with presentUpdateBox.
 */
#include "updater/updateboxes.h"

#include <QMessageBox>

namespace kelm {
namespace {

UpdateBoxPresenter& presenter()
{
    // A function-local static is created on first use and shared by setUpdateBoxPresenter and
    // presentUpdateBox.
    static UpdateBoxPresenter p;
    return p;
}

UpdateBox box(UpdateBox::Icon icon, const QString& text)
{
    return UpdateBox{icon, QStringLiteral("KelmTool — Cập nhật"), text};
}

} // namespace

void setUpdateBoxPresenter(UpdateBoxPresenter p)
{
    // Passing an empty function brings back the default QMessageBox.
    presenter() = std::move(p);
}

void presentUpdateBox(const UpdateBox& b)
{
    if (presenter()) {
        presenter()(b);
        return;
    }
    // Only Warning gets the warning icon; any other icon value shows an information box.
    QMessageBox mb(b.icon == UpdateBox::Warning ? QMessageBox::Warning : QMessageBox::Information, b.title,
                   b.text, QMessageBox::Ok);
    mb.exec();
}

bool outcomeBox(UpdateOutcome outcome, UpdateBox* out)
{
    switch (outcome) {
    case UpdateOutcome::NotConfigured:
        *out = box(UpdateBox::Warning, QStringLiteral("Bản này chưa cấu hình kênh cập nhật.\n\n"
                                                      "Mở lại KelmTool để tiếp tục dùng bản hiện tại."));
        return true;
    case UpdateOutcome::ManifestUnavailable:
        *out = box(UpdateBox::Warning, QStringLiteral("Không tải được thông tin cập nhật.\n"
                                                      "Kiểm tra kết nối mạng rồi thử lại.\n\n"
                                                      "Mở lại KelmTool để tiếp tục dùng bản hiện tại."));
        return true;
    case UpdateOutcome::UpToDate:
        *out = box(UpdateBox::Information,
                   QStringLiteral("Bạn đang dùng phiên bản mới nhất — không có gì để cập nhật.\n\n"
                                  "Bạn có thể mở lại KelmTool để tiếp tục sử dụng."));
        return true;
    case UpdateOutcome::Updated:
        *out = box(UpdateBox::Information,
                   QStringLiteral("Cập nhật thành công!\n\nBạn có thể mở lại KelmTool để tiếp tục sử dụng."));
        return true;
    case UpdateOutcome::Failed:
        *out = box(UpdateBox::Warning, QStringLiteral("Cập nhật thất bại — đã khôi phục bản cũ.\n\n"
                                                      "Mở lại KelmTool để tiếp tục dùng bản hiện tại, "
                                                      "hoặc thử cập nhật lại sau."));
        return true;
    }
    // Reached only for a value outside the five named outcomes, for example one cast from an int.
    return false;
}

void showUpdateOutcome(UpdateOutcome outcome)
{
    UpdateBox b;
    if (outcomeBox(outcome, &b))
        presentUpdateBox(b);
}

UpdateBox stillRunningBox()
{
    return box(UpdateBox::Warning,
               QStringLiteral("Không cập nhật được vì vẫn còn cửa sổ KelmTool đang mở.\n\n"
                              "Đóng hết KelmTool rồi thử cập nhật lại."));
}

UpdateBox otherApplyBox()
{
    return box(UpdateBox::Information,
               QStringLiteral("Một tiến trình cập nhật khác đang chạy.\n\nĐợi nó xong rồi mở lại KelmTool."));
}

} // namespace kelm
