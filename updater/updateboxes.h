#pragma once

#include "updater/updateapplier.h"

#include <QString>

#include <functional>

namespace kelm {

// The updater's message boxes go through one presenter, so that a test can
// answer them. The default shows a modal box without parent and returns when
// the user closes it.
struct UpdateBox
{
    enum Icon { Information, Warning };
    Icon icon = Information;
    QString title;
    QString text;
};
using UpdateBoxPresenter = std::function<void(const UpdateBox&)>;
void setUpdateBoxPresenter(UpdateBoxPresenter presenter);
void presentUpdateBox(const UpdateBox& box);

// The box for an apply run's outcome; false when the outcome has none.
bool outcomeBox(UpdateOutcome outcome, UpdateBox* box);
void showUpdateOutcome(UpdateOutcome outcome);

UpdateBox stillRunningBox();
UpdateBox otherApplyBox();

} // namespace kelm
