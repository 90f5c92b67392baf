// A recording stand-in for the Objective-C runtime and AppKit, for driving the macOS menu-bar layer
// on Linux. It implements the runtime interface (app/macos/objc_runtime.h), receives every message
// through a function of the message's own C++ signature, and checks each against the message
// table: the class exists, the selector is declared for the receiver's class, the types are the
// table's, object arguments are of the declared classes, and the order holds (no message to nil,
// before -init, after -release, to a removed status item, off the main thread; the accessory
// policy and the delegate before -run). Each breach is a fault, which the tests expect to be none.
// Its -run plays a script of user actions: clicks, menu choices, the reopen event.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/macos/objc_runtime.h"

namespace velmo::testing {

// One user action, played by the application's loop.
struct Step {
    enum class Kind {
        // A left click on the status item.
        left_click,
        // A right click on the status item, then the menu entry titled `title` chosen.
        menu_choice,
        // A right click on the status item, the menu then closed without a choice.
        menu_dismissed,
        // The system's reopen event (the bundle launched again).
        reopen,
        // Test code run on the main thread between events.
        call,
    };
    Kind kind;
    std::string title;
    std::function<void()> call;
};

Step left_click();
Step menu_choice(std::string title);
Step menu_dismissed();
Step reopen();
Step on_main_thread(std::function<void()> call);

// A value passed in a message, as the stand-in records it.
using Value = std::variant<std::monostate, objc::Id, objc::Sel, objc::NSInteger, objc::NSUInteger,
                           objc::CGFloat, objc::Bool, const char*, unsigned char*, unsigned char**,
                           objc::Size>;

class ObjcStandIn {
  public:
    // The calling thread is the main thread from now on. One stand-in at a time.
    ObjcStandIn();
    ~ObjcStandIn();
    ObjcStandIn(const ObjcStandIn&) = delete;
    ObjcStandIn& operator=(const ObjcStandIn&) = delete;

    const objc::Runtime& runtime() const { return runtime_; }

    // What -run plays, in order; it expects "Quit" (-stop:) to end it.
    void script(std::vector<Step> steps) { script_ = std::move(steps); }

    // Every message in order, as "-[Class selector]" or "+[Class selector]".
    const std::vector<std::string>& messages() const { return messages_; }
    // Every breach of the table or of the order, one line each.
    const std::vector<std::string>& faults() const { return faults_; }

    // What the user sees.
    struct StatusItemView {
        bool present = false;
        std::string tooltip;
        // The picture's representations: pixels wide and the RGBA bytes, and the size in points.
        struct Representation {
            std::int64_t pixels = 0;
            objc::Size points;
            std::vector<std::uint8_t> rgba;
        };
        std::vector<Representation> picture;
        // The menu's entries ("-" for a separator) and which are checked.
        std::vector<std::string> menu;
        std::vector<bool> checked;
    };
    StatusItemView status_item() const;
    // How many times the menu was shown.
    int menus_shown() const { return menus_shown_; }
    // What the delegate answered to each reopen event.
    const std::vector<objc::Bool>& reopen_answers() const { return reopen_answers_; }
    objc::NSInteger activation_policy() const;

    // Sends a message by hand, bypassing the table's typed helper, as a fault would: the tests of
    // the stand-in use it.
    template <class R, class... A>
    R send_raw(objc::Id receiver, const char* selector, A... arguments);

    // The runtime's type encoding of a method, for check_message_table: the table's, with frame
    // offsets, unless the test replaces it here.
    std::map<std::string, std::string> encoding_overrides;

    // Used by the runtime's functions and the message functions.
    struct Fake;
    Value deliver(objc::Id receiver, objc::Sel selector, const std::string& call_types,
                  std::vector<Value> arguments);
    void fault(std::string text);
    objc::Imp message_function(const char* types);

  private:
    friend struct RuntimeFunctions;
    Fake* make(std::string class_name, bool is_class);
    Fake* fake(objc::Id id) const;
    Fake* class_object(const std::string& name);
    const std::string* intern(const std::string& name);
    void drain_main_queue();
    void play(const Step& step);
    void click(objc::NSUInteger event_type);
    void invoke_action(Fake* target, objc::Sel action, Fake* sender, const char* what);

    objc::Runtime runtime_{};
    std::thread::id main_thread_;
    std::deque<std::unique_ptr<Fake>> objects_;
    std::map<std::string, Fake*> classes_;
    std::set<std::string> selectors_;
    std::map<std::string, objc::Imp> trampolines_;
    std::vector<std::string> messages_;
    std::vector<std::string> faults_;
    std::vector<Step> script_;

    std::mutex queue_mutex_;
    std::vector<std::pair<void*, void (*)(void*)>> main_queue_;
    int pool_depth_ = 0;

    Fake* application_ = nullptr;
    Fake* status_bar_ = nullptr;
    Fake* current_event_ = nullptr;
    bool running_ = false;
    bool stopped_ = false;
    std::optional<std::string> pending_choice_;
    int menus_shown_ = 0;
    std::vector<objc::Bool> reopen_answers_;
};

// The stand-in that receives the messages now.
ObjcStandIn& current_stand_in();

template <class T>
Value to_value(T value) {
    return Value(value);
}

template <class R, class... A>
R record_message(objc::Id receiver, objc::Sel selector, A... arguments) {
    std::string types(objc::encoding_of<R>());
    types += "@:";
    ((types += objc::encoding_of<A>()), ...);
    Value result = current_stand_in().deliver(receiver, selector, types, {to_value(arguments)...});
    if constexpr (!std::is_void_v<R>) {
        if (const R* value = std::get_if<R>(&result)) {
            return *value;
        }
        return R{};
    }
}

template <class R, class... A>
R ObjcStandIn::send_raw(objc::Id receiver, const char* selector, A... arguments) {
    return record_message<R, A...>(receiver, runtime_.register_selector(selector), arguments...);
}

}  // namespace velmo::testing
