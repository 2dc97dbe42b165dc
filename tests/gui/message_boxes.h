#pragma once
// Answers the modal message boxes that a slot opens, as a user would, and
// records what each one said. It polls on the window's thread, so it also
// reaches a box opened inside a nested event loop.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTimer>

#include <vector>

namespace pelk::testing {

class MessageBoxes {
public:
    struct Seen {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QString informative;
        QString check_box;  // the text of the box's check box, if it has one
    };

    explicit MessageBoxes(QMessageBox::StandardButton answer = QMessageBox::Ok) : _answer(answer) {
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, [this] { _poll(); });
        _timer.start();
    }

    // The button later boxes are answered with.
    void answer_with(QMessageBox::StandardButton answer) { _answer = answer; }

    // Whether a box's check box is ticked before it is answered.
    bool tick_check_box = false;

    std::vector<Seen> seen;

    bool saw(const QString& title) const {
        for (const auto& s : seen)
            if (s.title == title) return true;
        return false;
    }

private:
    void _poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // A box being answered is still active until its loop ends; a new box
        // may reuse a deleted one's address, which the QPointer tells apart.
        if (!box || box == _last.data()) return;
        _last = box;
        seen.push_back({box->windowTitle(), box->text(), box->icon(), box->informativeText(),
                        box->checkBox() ? box->checkBox()->text() : QString()});
        if (box->checkBox()) box->checkBox()->setChecked(tick_check_box);
        QAbstractButton* button = box->button(_answer);
        if (!button) button = box->defaultButton();
        if (!button && !box->buttons().isEmpty()) button = box->buttons().first();
        if (button) button->click();
        else box->close();
    }

    QMessageBox::StandardButton _answer;
    QTimer _timer;
    QPointer<QMessageBox> _last;
};

}  // namespace pelk::testing
