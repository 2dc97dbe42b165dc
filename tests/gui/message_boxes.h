#pragma once
// Answers the modal message boxes that a slot opens, as a user would, and
// records what each one said. It polls on the window's thread, so it also
// reaches a box opened inside a nested event loop.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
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
    };

    explicit MessageBoxes(QMessageBox::StandardButton answer = QMessageBox::Ok) : _answer(answer) {
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, [this] { _poll(); });
        _timer.start();
    }

    // The button later boxes are answered with.
    void answer_with(QMessageBox::StandardButton answer) { _answer = answer; }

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
        seen.push_back({box->windowTitle(), box->text(), box->icon()});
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
