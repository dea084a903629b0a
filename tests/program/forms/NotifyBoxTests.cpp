// A notification's message box on a diagram window: when the window goes while the box is
// open, the delivery ends with the box, and the condition is delivered again next time.
#include "program/conditions/Condition.h"
#include "program/forms/MainForm.h"
#include "program/foundation/StartState.h"
#include "program/notify/DiagramConditions.h"
#include "tests/program/forms/FormsFixture.h"
#include "tests/support/StartupTestSupport.h"

#include <QMessageBox>

#include <chrono>

namespace skv::test {
namespace {

class NotifyBoxTest : public TFormsTest {
protected:
    void SetUp() override {
        TFormsTest::SetUp();
        PlainMainWindowStart();
        DataRec().AlwaysOnTop = true; // boxes belong to the first diagram window
    }
    void TearDown() override {
        for (QMessageBox* box : Boxes())
            delete box;
        Form.reset();
        TFormsTest::TearDown();
    }

    void MakeForm() {
        TMainFormEnv env;
        env.Manager = Manager.get();
        env.List = Manager->DiagramList.get();
        env.UseTray = false;
        env.HotKeyDisplay = QStringLiteral(":65000");
        Form = std::make_unique<TMainForm>(MainHost, std::move(env));
        Form->show();
        QCoreApplication::processEvents();
    }

    static std::vector<QMessageBox*> Boxes() {
        std::vector<QMessageBox*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w);
                box && box->windowTitle() == QLatin1String("Watch box"))
                out.push_back(box);
        return out;
    }

    // Runs the event loop until `done` holds (the delivery runs on a thread of its own).
    static bool Until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    testing::TFakeHost MainHost;
    std::unique_ptr<TMainForm> Form;
};

TEST_F(NotifyBoxTest, OwnerWindowClosingEndsTheDeliveryAndTheConditionFiresAgain) {
    TDiagram& d = AddWindowDiagram(QStringLiteral("Watch"));
    auto c = std::make_shared<TCondition>();
    c->Way = nwMessageBox;
    c->WayParam = QStringLiteral("Watch box");
    c->Kind = ckMore;
    c->Value1 = -1; // always met
    c->Once = false;
    d.Conditions.push_back(c);
    MakeForm();
    TDiagWin* w = Open(d);
    ASSERT_NE(w, nullptr);

    EXPECT_EQ(CheckConditions(d, Form.get()), 1);
    ASSERT_TRUE(Until([] { return Boxes().size() == 1; }));
    EXPECT_EQ(Boxes().front()->parentWidget(), w);
    EXPECT_NE(c->Delivery, 0u);
    // While the box is open, the condition's further firings are dropped.
    EXPECT_EQ(CheckConditions(d, Form.get()), 1);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(Boxes().size(), 1u);

    // The user closes the diagram's (framed) window with the box still open: the box goes
    // with it, and so does the delivery.
    DataRec().ShowBorders = true;
    w->close();
    ASSERT_TRUE(Until([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return Boxes().empty();
    }));
    EXPECT_TRUE(Until([&] { return c->Delivery == 0; }));

    // The next firing is delivered again, to the main window now.
    EXPECT_EQ(CheckConditions(d, Form.get()), 1);
    ASSERT_TRUE(Until([] { return Boxes().size() == 1; }));
    EXPECT_EQ(Boxes().front()->parentWidget(), Form.get());
    EXPECT_NE(c->Delivery, 0u);
    Boxes().front()->done(QMessageBox::Ok);
    EXPECT_TRUE(Until([&] { return c->Delivery == 0; }));
}

} // namespace
} // namespace skv::test
