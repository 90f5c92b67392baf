#include "objc_stand_in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "app/macos/objc_messages.h"

namespace velmo::testing {

using namespace objc;

namespace {

ObjcStandIn* current = nullptr;

// NSEventTypeLeftMouseUp, the event of a plain click.
constexpr NSUInteger EVENT_TYPE_LEFT_MOUSE_UP = 2;

// A method's encoding as the runtime writes it: the table's, with each type's frame offset after
// it (the total size first), as method_getTypeEncoding gives "v24@0:8@16".
std::string with_offsets(std::string_view types) {
    // Each part is one whole type: "{CGSize=dd}" runs to its closing brace, and '^' or 'r' takes
    // the character after it along, so "r*" is a single part.
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < types.size();) {
        std::size_t end = at + 1;
        if (types[at] == '{') {
            end = types.find('}', at) + 1;
        } else if (types[at] == '^' || types[at] == 'r') {
            end = at + 2;
        }
        parts.emplace_back(types.substr(at, end - at));
        at = end;
    }
    std::string result = parts[0] + std::to_string(8 * parts.size());
    // Part 0 is the return type, so argument offsets start with part 1: the receiver at 0, the
    // selector at 8, the first declared argument at 16. They go up in steps of 8 whatever the
    // type's own size.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        result += parts[i] + std::to_string(8 * (i - 1));
    }
    return result;
}

// compare() stops at the end of a shorter text and then reports a difference, so no length check
// is needed.
bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

struct ObjcStandIn::Fake {
    std::string class_name;
    bool is_class = false;
    // Classes.
    std::string superclass;
    // Methods can be added only while made_at_run_time is true and registered is still false.
    // Classes from the table keep the defaults and so accept none.
    bool made_at_run_time = false;
    bool registered = true;
    std::map<std::string, std::pair<Imp, std::string>> methods;
    // Instances.
    bool initialized = true;
    // Just a mark; the memory stays. It is set when the last owned reference goes, unless a menu
    // holds the object.
    bool released = false;
    // References owned by the layer: one from +alloc or -retain; an object from a factory method
    // belongs to the autorelease pool until retained.
    int owned = 0;
    std::string text;
    Fake* target = nullptr;
    const std::string* action = nullptr;
    // Zero until -sendActionOn:, and click() faults when the bit for its mouse button is missing,
    // so a layer that forgets that message is found out.
    NSUInteger action_mask = 0;
    NSInteger state = CONTROL_STATE_OFF;
    bool separator = false;
    // Set by -addItem:. It keeps the entry alive after the layer has released its own reference,
    // and shows when an entry is added a second time.
    Fake* in_menu = nullptr;
    std::vector<Fake*> items;
    Fake* menu = nullptr;
    Fake* button = nullptr;
    // The way back from a button to its status item, needed to find the attached menu in
    // -performClick: and to fault messages to the button of a removed item.
    Fake* item_of_button = nullptr;
    bool removed = false;
    Fake* image = nullptr;
    std::string tooltip;
    std::vector<Fake*> representations;
    Size size;
    NSInteger pixels_wide = 0;
    std::vector<std::uint8_t> pixels;
    NSUInteger event_type = 0;
    NSUInteger modifier_flags = 0;
    // -1 means that no policy has been set, the same answer activation_policy() gives when there
    // is no application.
    NSInteger policy = -1;
    Fake* delegate = nullptr;
};

// The runtime's C functions, each handing over to the current stand-in.
struct RuntimeFunctions {
    using Fake = ObjcStandIn::Fake;

    static Id get_class(const char* name) {
        return reinterpret_cast<Id>(current->class_object(name));
    }
    static Sel register_selector(const char* name) {
        const std::string_view selector(name);
        // Both tables count, because the layer also registers the selectors of methods it
        // implements itself. An unknown name is faulted but still interned, so the test goes on to
        // the message.
        const bool known =
            std::ranges::any_of(all_messages(),
                                [&](const MessageInfo* m) { return selector == m->selector; }) ||
            std::ranges::any_of(all_methods(),
                                [&](const MethodInfo* m) { return selector == m->selector; });
        if (!known) {
            current->fault("sel_registerName: " + std::string(selector) + " is in no table entry");
        }
        // A selector is the address of its interned text: equal names give equal pointers, and the
        // name can be read back from the pointer.
        return reinterpret_cast<Sel>(const_cast<std::string*>(current->intern(name)));
    }
    static Id allocate_class_pair(Id superclass, const char* name, std::size_t) {
        ObjcStandIn& s = *current;
        // A taken name gives nil, as in the real runtime, and leaves the existing class as it is.
        if (superclass == nullptr || s.classes_.contains(name)) {
            return nullptr;
        }
        if (name != std::string_view(DELEGATE_CLASS.name)) {
            s.fault(std::string("objc_allocateClassPair: ") + name + " is not the table's class");
        }
        Fake* cls = s.make(name, true);
        cls->superclass = s.fake(superclass)->class_name;
        cls->made_at_run_time = true;
        cls->registered = false;
        s.classes_[name] = cls;
        return reinterpret_cast<Id>(cls);
    }
    static Bool add_method(Id cls, Sel name, Imp implementation, const char* types) {
        ObjcStandIn& s = *current;
        Fake* c = s.fake(cls);
        const std::string& selector = *reinterpret_cast<const std::string*>(name);
        if (c == nullptr || !c->made_at_run_time || c->registered) {
            s.fault("class_addMethod " + selector + ": not to a class being made");
            return NO;
        }
        // The list is held in a local so that the iterator found in it and the end it is compared
        // with belong to the same range.
        const auto methods = all_methods();
        const auto entry = std::ranges::find_if(
            methods, [&](const MethodInfo* m) { return selector == m->selector; });
        if (entry == methods.end()) {
            s.fault("class_addMethod " + selector + ": not in the table");
        } else if (std::string_view((*entry)->types) != types) {
            s.fault("class_addMethod " + selector + ": types " + types + ", the table's " +
                    (*entry)->types);
        }
        // Reached after a fault about the types as well, so the method can still be called and the
        // test shows what else happens.
        c->methods[selector] = {implementation, types};
        return YES;
    }
    static void register_class_pair(Id cls) {
        Fake* c = current->fake(cls);
        if (c == nullptr || !c->made_at_run_time || c->registered) {
            current->fault("objc_registerClassPair: not a class being made");
            return;
        }
        c->registered = true;
    }
    static Imp message_function(void* stand_in, const char* types) {
        return static_cast<ObjcStandIn*>(stand_in)->message_function(types);
    }
    static void* pool_push() {
        // The token is the depth after the push: 1 for the first pool, 2 for one inside it.
        // Popping token 1 while the depth is 2 is therefore a fault. The pools only count; no
        // object is released by a pop.
        return reinterpret_cast<void*>(static_cast<std::intptr_t>(++current->pool_depth_));
    }
    static void pool_pop(void* pool) {
        if (reinterpret_cast<std::intptr_t>(pool) != current->pool_depth_) {
            current->fault("objc_autoreleasePoolPop: not the innermost pool");
        }
        --current->pool_depth_;
    }
    static void dispatch_async(void* queue, void* context, void (*work)(void*)) {
        if (queue != current) {
            current->fault("dispatch_async_f: not the main queue");
        }
        // Work may be published from any thread, so the queue is locked. Nothing runs here;
        // drain_main_queue() calls it later.
        const std::lock_guard lock(current->queue_mutex_);
        current->main_queue_.emplace_back(context, work);
    }
    // A method is its encoding, with frame offsets.
    static Method method(Id cls, Sel name, bool class_method) {
        ObjcStandIn& s = *current;
        const std::string& selector = *reinterpret_cast<const std::string*>(name);
        // The search climbs from the class to its superclasses, so setImage: asked of
        // NSStatusBarButton can be found at NSButton. The override key uses the class where the
        // entry was found, not the one asked about.
        for (Fake* c = s.fake(cls); c != nullptr;
             c = c->superclass.empty() ? nullptr : s.class_object(c->superclass)) {
            for (const MessageInfo* m : all_messages()) {
                if (m->receiver_class == c->class_name && m->selector == selector &&
                    m->class_message == class_method) {
                    const std::string key = std::string(m->receiver_class) + " " + selector;
                    const auto over = s.encoding_overrides.find(key);
                    // Interning the encoding keeps its text alive after this call, since the
                    // caller gets only a pointer to it.
                    return reinterpret_cast<Method>(const_cast<std::string*>(
                        s.intern(over != s.encoding_overrides.end() ? over->second
                                                                    : with_offsets(m->types))));
                }
            }
        }
        return nullptr;
    }
    static Method instance_method(Id cls, Sel name) { return method(cls, name, false); }
    static Method class_method(Id cls, Sel name) { return method(cls, name, true); }
    static const char* type_encoding(Method method) {
        return reinterpret_cast<const std::string*>(method)->c_str();
    }
    static void* get_protocol(const char* name) {
        // The pointer only has to be non-null for the one protocol known here; protocol_method()
        // does not look at it.
        return name == std::string_view("NSApplicationDelegate") ? current : nullptr;
    }
    static MethodDescription protocol_method(void*, Sel name, Bool required, Bool instance) {
        const std::string& selector = *reinterpret_cast<const std::string*>(name);
        for (const MethodInfo* m : all_methods()) {
            // Answers solely for optional instance methods that the table ties to a protocol. A
            // query for a required or a class method gets the empty description, as it would for
            // an unknown name.
            if (m->selector == selector && *m->protocol != '\0' && !required && instance) {
                return {name, current->intern(with_offsets(m->types))->c_str()};
            }
        }
        return {nullptr, nullptr};
    }
};

Step left_click() {
    return {Step::Kind::left_click};
}
// The title has to equal the entry's text exactly. An empty title would act like a dismissed menu.
Step menu_choice(std::string title) {
    return {Step::Kind::menu_choice, std::move(title)};
}
Step menu_dismissed() {
    return {Step::Kind::menu_dismissed};
}
Step reopen() {
    return {Step::Kind::reopen};
}
Step on_main_thread(std::function<void()> call) {
    return {Step::Kind::call, {}, std::move(call)};
}

ObjcStandIn& current_stand_in() {
    return *current;
}

ObjcStandIn::ObjcStandIn() : main_thread_(std::this_thread::get_id()) {
    if (current != nullptr) {
        std::abort();
    }
    current = this;
    for (const ClassInfo& info : CLASSES) {
        Fake* cls = make(info.name, true);
        cls->superclass = info.superclass;
        classes_[info.name] = cls;
    }
    // One receiving function per signature in the table.
    std::apply(
        [&](auto... message) {
            ((trampolines_[message->types] =
                  [message]<class R, class... A>(const Message<R(A...)>*) {
                      // The lambda deduces R and A from the message's own type, so the receiving
                      // function has exactly the signature the caller casts it to. Messages with
                      // the same types text share one entry.
                      return reinterpret_cast<Imp>(&record_message<R, A...>);
                  }(message)),
             ...);
        },
        ALL_MESSAGES);
    runtime_ = {.get_class = RuntimeFunctions::get_class,
                .register_selector = RuntimeFunctions::register_selector,
                .allocate_class_pair = RuntimeFunctions::allocate_class_pair,
                .add_method = RuntimeFunctions::add_method,
                .register_class_pair = RuntimeFunctions::register_class_pair,
                .message_function = RuntimeFunctions::message_function,
                .message_context = this,
                .autorelease_pool_push = RuntimeFunctions::pool_push,
                .autorelease_pool_pop = RuntimeFunctions::pool_pop,
                .dispatch_async = RuntimeFunctions::dispatch_async,
                .main_queue = this,
                .get_instance_method = RuntimeFunctions::instance_method,
                .get_class_method = RuntimeFunctions::class_method,
                .method_type_encoding = RuntimeFunctions::type_encoding,
                .get_protocol = RuntimeFunctions::get_protocol,
                .protocol_method_description = RuntimeFunctions::protocol_method};
}

ObjcStandIn::~ObjcStandIn() {
    // Work still queued runs now, as the real queue would run it later, so that none is lost.
    drain_main_queue();
    if (pool_depth_ != 0) {
        fault("autorelease pools left pushed: " + std::to_string(pool_depth_));
    }
    // Cleared last, because work run by the drain above may still call the runtime functions, and
    // those go through this pointer.
    current = nullptr;
}

// Each fake has its own allocation, so its address, which serves as the Id, stays the same when
// objects_ grows.
ObjcStandIn::Fake* ObjcStandIn::make(std::string class_name, bool is_class) {
    objects_.push_back(std::make_unique<Fake>());
    Fake* object = objects_.back().get();
    object->class_name = std::move(class_name);
    object->is_class = is_class;
    return object;
}

ObjcStandIn::Fake* ObjcStandIn::fake(Id id) const {
    return reinterpret_cast<Fake*>(id);
}

// A missing name is a fault as well as a null result. Code that climbs the superclasses therefore
// tests for an empty superclass first, or each search past a root class would leave a fault.
ObjcStandIn::Fake* ObjcStandIn::class_object(const std::string& name) {
    const auto found = classes_.find(name);
    if (found == classes_.end()) {
        fault("objc_getClass: no class " + name);
        return nullptr;
    }
    return found->second;
}

const std::string* ObjcStandIn::intern(const std::string& name) {
    return &*selectors_.insert(name).first;
}

// Records and returns, so the caller decides whether to go on. One mistake may leave several
// entries, with the earliest nearest to its cause.
void ObjcStandIn::fault(std::string text) {
    faults_.push_back(std::move(text));
}

Imp ObjcStandIn::message_function(const char* types) {
    const auto found = trampolines_.find(types);
    if (found == trampolines_.end()) {
        // send() only asks for the table's signatures.
        ADD_FAILURE() << "no message in the table has the types " << types;
        // There is no function to return, and the caller would call whatever it got.
        std::abort();
    }
    return found->second;
}

// Work can queue more work, so this repeats until a pass finds the queue empty. Each batch is
// swapped out under the lock and run without it: a function that calls dispatch_async() would
// otherwise wait for a lock its own thread holds.
void ObjcStandIn::drain_main_queue() {
    for (;;) {
        std::vector<std::pair<void*, void (*)(void*)>> work;
        {
            const std::lock_guard lock(queue_mutex_);
            work.swap(main_queue_);
        }
        if (work.empty()) {
            return;
        }
        for (const auto& [context, function] : work) {
            function(context);
        }
    }
}

ObjcStandIn::StatusItemView ObjcStandIn::status_item() const {
    StatusItemView view;
    // Until the layer has asked for the status bar there is nothing to show, and the view keeps
    // its defaults.
    if (status_bar_ == nullptr) {
        return view;
    }
    for (const auto& object : objects_) {
        const Fake& item = *object;
        if (item.is_class || item.class_name != "NSStatusItem" || item.removed) {
            continue;
        }
        view.present = true;
        view.tooltip = item.button->tooltip;
        if (item.button->image != nullptr) {
            for (const Fake* representation : item.button->image->representations) {
                view.picture.push_back(
                    {representation->pixels_wide, representation->size, representation->pixels});
            }
        }
    }
    // The menu is looked up among all objects and not through the status item, because the layer
    // attaches it only for the length of a click. Entry i of `checked` belongs to entry i of
    // `menu`.
    for (const auto& object : objects_) {
        if (!object->is_class && object->class_name == "NSMenu" && !object->released) {
            for (const Fake* item : object->items) {
                view.menu.push_back(item->separator ? "-" : item->text);
                view.checked.push_back(item->state == CONTROL_STATE_ON);
            }
        }
    }
    return view;
}

NSInteger ObjcStandIn::activation_policy() const {
    return application_ == nullptr ? -1 : application_->policy;
}

void ObjcStandIn::invoke_action(Fake* target, Sel action, Fake* sender, const char* what) {
    if (target == nullptr || action == nullptr) {
        fault(std::string(what) + ": no target or no action");
        return;
    }
    const std::string& selector = *reinterpret_cast<const std::string*>(action);
    // Only methods of the target's own class are searched, which is where class_addMethod puts
    // them; its superclasses are not.
    const Fake* cls = class_object(target->class_name);
    const auto method = cls->methods.find(selector);
    if (method == cls->methods.end()) {
        fault(std::string(what) + ": the target does not answer " + selector);
        return;
    }
    reinterpret_cast<void (*)(Id, Sel, Id)>(method->second.first)(
        reinterpret_cast<Id>(target), action, reinterpret_cast<Id>(sender));
}

// Acts as AppKit would on a mouse click on the status item: it checks that the button is ready for
// this click, makes the current event and sends the action.
void ObjcStandIn::click(NSUInteger event_type) {
    Fake* item = nullptr;
    for (const auto& object : objects_) {
        if (!object->is_class && object->class_name == "NSStatusItem" && !object->removed) {
            item = object.get();
        }
    }
    if (item == nullptr) {
        fault("click: no status item in the menu bar");
        return;
    }
    Fake* button = item->button;
    const NSUInteger mask = event_type == EVENT_TYPE_RIGHT_MOUSE_UP ? EVENT_MASK_RIGHT_MOUSE_UP
                                                                    : EVENT_MASK_LEFT_MOUSE_UP;
    if (item->menu != nullptr) {
        // AppKit shows an attached menu instead of sending the action.
        fault("click: the status item has a menu attached outside a click");
        return;
    }
    // The mask has one bit per mouse button, so a button set up for left clicks alone faults on a
    // right click.
    if ((button->action_mask & mask) == 0) {
        fault("click: the button does not send its action for this click");
        return;
    }
    // The event exists only while the action runs; -currentEvent gives nil at other times. Its
    // modifier flags stay 0, so these are clicks without a key held.
    current_event_ = make("NSEvent", false);
    current_event_->event_type = event_type;
    invoke_action(button->target, reinterpret_cast<Sel>(const_cast<std::string*>(button->action)),
                  button, "status item click");
    current_event_ = nullptr;
}

void ObjcStandIn::play(const Step& step) {
    switch (step.kind) {
        case Step::Kind::left_click:
            click(EVENT_TYPE_LEFT_MOUSE_UP);
            break;
        case Step::Kind::menu_choice:
        case Step::Kind::menu_dismissed: {
            // click() does not tell whether a menu came up, so the count before is compared with
            // the count after: if 2 stays 2, the action did not reach -performClick:.
            const int shown = menus_shown_;
            // An empty choice stands for a menu closed without choosing. -performClick: reads this
            // while click() is still running, so it has to be set first and is cleared right
            // after.
            pending_choice_ = step.kind == Step::Kind::menu_choice ? step.title : "";
            click(EVENT_TYPE_RIGHT_MOUSE_UP);
            pending_choice_.reset();
            if (menus_shown_ == shown) {
                fault("right click: no menu was shown");
            }
            break;
        }
        case Step::Kind::reopen: {
            const Fake* delegate = application_ == nullptr ? nullptr : application_->delegate;
            const Fake* cls = delegate == nullptr ? nullptr : class_object(delegate->class_name);
            if (cls == nullptr ||
                !cls->methods.contains(APPLICATION_SHOULD_HANDLE_REOPEN.selector)) {
                fault("reopen: the delegate does not answer it");
                break;
            }
            const auto method = cls->methods.find(APPLICATION_SHOULD_HANDLE_REOPEN.selector);
            // The delegate's answer is kept for reopen_answers(). The final NO tells it that the
            // application has no visible windows.
            reopen_answers_.push_back(
                reinterpret_cast<MethodEntry<Bool(Id, Bool)>::Implementation>(method->second.first)(
                    reinterpret_cast<Id>(const_cast<Fake*>(delegate)),
                    runtime_.register_selector(APPLICATION_SHOULD_HANDLE_REOPEN.selector),
                    reinterpret_cast<Id>(application_), NO));
            break;
        }
        case Step::Kind::call:
            step.call();
            break;
    }
}

// The checks run from the outside in: thread, receiver, table entry, types, object state, then
// object arguments. A nil receiver, a missing entry or wrong types end the message at once; after
// other faults it is still carried out, so the test can go on.
Value ObjcStandIn::deliver(Id receiver, Sel selector_id, const std::string& call_types,
                           std::vector<Value> arguments) {
    const std::string& selector = *reinterpret_cast<const std::string*>(selector_id);
    if (std::this_thread::get_id() != main_thread_) {
        fault(selector + ": sent from a thread other than the main thread");
    }
    Fake* r = fake(receiver);
    if (r == nullptr) {
        fault(selector + ": sent to nil");
        return {};
    }
    const std::string what =
        std::string(r->is_class ? "+[" : "-[") + r->class_name + " " + selector + "]";
    // Noted before the checks against the table, so a faulty message appears in messages() too;
    // one sent to nil does not.
    messages_.push_back(what);

    // The entry: declared for the receiver's class or a superclass.
    const MessageInfo* entry = nullptr;
    // The climb stops at the first class with an entry, so a subclass's own declaration wins over
    // its superclass's. A class object has its own name as class_name, so class messages take the
    // same path.
    for (Fake* c = class_object(r->class_name); c != nullptr && entry == nullptr;
         c = c->superclass.empty() ? nullptr : class_object(c->superclass)) {
        for (const MessageInfo* m : all_messages()) {
            if (m->receiver_class == c->class_name && m->selector == selector &&
                m->class_message == r->is_class) {
                entry = m;
            }
        }
    }
    if (entry == nullptr) {
        fault(what + ": not in the table");
        return {};
    }
    std::string table_types(entry->types);
    for (char& c : table_types) {
        c = native_encoding_char(c);
    }
    // Returning on a difference is what lets the code below take each argument with std::get by
    // its declared type; a mismatch there would throw.
    if (call_types != table_types) {
        fault(what + ": sent as " + call_types + ", the table says " + table_types);
        return {};
    }
    if (r->released) {
        fault(what + ": sent to a released object");
    }
    // An object fresh from -alloc accepts only selectors that begin with "init"; even a -release
    // before that is a fault.
    if (!r->initialized && !starts_with(selector, "init")) {
        fault(what + ": sent before -init");
    }
    // The button goes with its item. -release is exempt because the layer removes the item first
    // and only then gives up the reference it retained.
    if ((r->removed || (r->item_of_button != nullptr && r->item_of_button->removed)) &&
        selector != "release") {
        fault(what + ": sent to a removed status item");
    }
    // Object arguments: of the declared class, nil only where allowed.
    std::size_t object_index = 0;
    // object_index counts object arguments alone. In initWithTitle:action:keyEquivalent: the title
    // is 0 and the key equivalent 1, as the selector between them is skipped.
    for (const Value& argument : arguments) {
        const Id* object = std::get_if<Id>(&argument);
        if (object == nullptr) {
            continue;
        }
        std::string_view declared = entry->object_arguments[object_index++];
        // A trailing '?' allows nil: "NSMenu?" takes an NSMenu or nil. With the mark removed, an
        // empty name means an object of any class.
        const bool nil_allowed = declared.ends_with('?');
        if (nil_allowed) {
            declared.remove_suffix(1);
        }
        if (*object == nullptr) {
            if (!nil_allowed) {
                fault(what + ": nil for an argument that takes " + std::string(declared));
            }
            continue;
        }
        const Fake* a = fake(*object);
        if (a->released) {
            fault(what + ": a released object as argument");
        }
        if (declared.empty()) {
            continue;
        }
        // A subclass is accepted where its superclass is declared. A class object matches nothing,
        // since the climb starts only from instances.
        bool matches = false;
        for (Fake* c = a->is_class ? nullptr : class_object(a->class_name); c != nullptr;
             c = c->superclass.empty() ? nullptr : class_object(c->superclass)) {
            matches = matches || c->class_name == declared;
        }
        if (!matches) {
            fault(what + ": a " + a->class_name + " for an argument that takes " +
                  std::string(declared));
        }
    }

    auto argument = [&](std::size_t i) -> const Value& { return arguments.at(i); };
    auto object_argument = [&](std::size_t i) { return fake(std::get<Id>(argument(i))); };
    auto text_of = [&](std::size_t i) {
        const Fake* s = object_argument(i);
        return s == nullptr ? std::string() : s->text;
    };
    auto as_id = [](Fake* f) { return Value(reinterpret_cast<Id>(f)); };
    // Shared by all the init messages. Objects from factory methods start out initialized, so an
    // init sent to one of them is faulted like a second init.
    auto initialize = [&]() {
        if (r->initialized) {
            fault(what + ": initialized twice");
        }
        r->initialized = true;
    };

    if (selector == "alloc") {
        Fake* object = make(r->class_name, false);
        object->initialized = false;
        object->owned = 1;
        return as_id(object);
    }
    if (selector == "init") {
        initialize();
        return as_id(r);
    }
    if (selector == "retain") {
        ++r->owned;
        return as_id(r);
    }
    // Only references the layer owns are counted. A status item starts at 0, -retain makes it 1
    // and one -release ends it; without the -retain that same -release would be a fault.
    if (selector == "release") {
        if (r->owned == 0) {
            fault(what + ": released more often than owned");
        } else if (--r->owned == 0) {
            // What a container holds lives on in it.
            r->released = r->in_menu == nullptr;
        }
        return {};
    }
    if (selector == "stringWithUTF8String:") {
        Fake* string = make("NSString", false);
        string->text = std::get<const char*>(argument(0));
        return as_id(string);
    }
    if (selector == "sharedApplication") {
        if (application_ == nullptr) {
            application_ = make("NSApplication", false);
        }
        return as_id(application_);
    }
    if (selector == "setActivationPolicy:") {
        if (running_) {
            fault(what + ": after -run");
        }
        r->policy = std::get<NSInteger>(argument(0));
        return Value(YES);
    }
    if (selector == "setDelegate:") {
        // The delegate is not retained, so the layer has to keep its own reference for as long as
        // it is set.
        r->delegate = object_argument(0);
        return {};
    }
    if (selector == "run") {
        if (r->policy != ACTIVATION_POLICY_ACCESSORY) {
            fault(what + ": before the accessory activation policy");
        }
        if (r->delegate == nullptr) {
            fault(what + ": before -setDelegate:");
        }
        if (running_) {
            fault(what + ": while running");
            return {};
        }
        // Set before the delegate is called, so a -stop: from its start method already counts as
        // inside the loop.
        running_ = true;
        if (r->delegate != nullptr) {
            const Fake* cls = class_object(r->delegate->class_name);
            if (const auto method = cls->methods.find(APPLICATION_DID_FINISH_LAUNCHING.selector);
                method != cls->methods.end()) {
                reinterpret_cast<void (*)(Id, Sel, Id)>(method->second.first)(
                    reinterpret_cast<Id>(r->delegate),
                    runtime_.register_selector(APPLICATION_DID_FINISH_LAUNCHING.selector), nullptr);
            }
        }
        // Work queued before or during the start runs before the first step, which therefore sees
        // its effect.
        drain_main_queue();
        for (const Step& step : script_) {
            if (stopped_) {
                fault("the loop ended with steps left to play");
                break;
            }
            play(step);
            // Draining after each step makes a change queued in one step visible to the next, such
            // as a new tooltip to the look that follows.
            drain_main_queue();
        }
        if (!stopped_) {
            fault("the loop ran out of steps without -stop:");
        }
        running_ = false;
        return {};
    }
    if (selector == "stop:") {
        if (!running_) {
            fault(what + ": outside -run");
        }
        // Only a flag: the step that sent it finishes first, and the loop looks at the flag before
        // it plays another.
        stopped_ = true;
        return {};
    }
    if (selector == "currentEvent") {
        return as_id(current_event_);
    }
    if (selector == "type") {
        return Value(r->event_type);
    }
    if (selector == "modifierFlags") {
        return Value(r->modifier_flags);
    }
    if (selector == "systemStatusBar") {
        if (status_bar_ == nullptr) {
            status_bar_ = make("NSStatusBar", false);
        }
        return as_id(status_bar_);
    }
    if (selector == "statusItemWithLength:") {
        const CGFloat length = std::get<CGFloat>(argument(0));
        // Besides the variable length, -2 and positive lengths pass; 0 or -3 would be a fault.
        if (length != VARIABLE_STATUS_ITEM_LENGTH && length != -2 && length <= 0) {
            fault(what + ": length " + std::to_string(length));
        }
        Fake* item = make("NSStatusItem", false);
        item->button = make("NSStatusBarButton", false);
        item->button->item_of_button = item;
        return as_id(item);
    }
    if (selector == "removeStatusItem:") {
        Fake* item = object_argument(0);
        if (item->removed) {
            fault(what + ": removed twice");
        }
        // The item stays in objects_ but no longer counts: status_item() and click() pass over it.
        item->removed = true;
        return {};
    }
    if (selector == "button") {
        return as_id(r->button);
    }
    if (selector == "setMenu:") {
        r->menu = object_argument(0);
        return {};
    }
    if (selector == "setToolTip:") {
        r->tooltip = text_of(0);
        return {};
    }
    if (selector == "setTarget:") {
        r->target = object_argument(0);
        return {};
    }
    if (selector == "setAction:") {
        r->action = reinterpret_cast<const std::string*>(std::get<Sel>(argument(0)));
        return {};
    }
    if (selector == "sendActionOn:") {
        r->action_mask = std::get<NSUInteger>(argument(0));
        return Value(NSInteger{0});
    }
    if (selector == "setImage:") {
        r->image = object_argument(0);
        return {};
    }
    if (selector == "performClick:") {
        Fake* item = r->item_of_button;
        if (item == nullptr || item->menu == nullptr) {
            // It would send the action again, from within the action.
            fault(what + ": without a menu attached");
            return {};
        }
        // Counted as soon as the menu opens, so a dismissed menu counts too.
        ++menus_shown_;
        if (pending_choice_ && !pending_choice_->empty()) {
            // A separator has no text, so a choice, which is not empty here, cannot match it.
            const auto chosen = std::ranges::find_if(
                item->menu->items, [&](const Fake* i) { return i->text == *pending_choice_; });
            if (chosen == item->menu->items.end()) {
                fault("menu: no entry " + *pending_choice_);
            } else {
                // The entry's action runs before -performClick: returns, still inside the click's
                // own action. That is why "Quit" sends -stop: before the layer detaches the menu.
                invoke_action((*chosen)->target,
                              reinterpret_cast<Sel>(const_cast<std::string*>((*chosen)->action)),
                              *chosen, ("menu entry " + *pending_choice_).c_str());
            }
        }
        return {};
    }
    if (selector == "initWithTitle:") {
        initialize();
        r->text = text_of(0);
        return as_id(r);
    }
    if (selector == "addItem:") {
        Fake* item = object_argument(0);
        if (item->in_menu != nullptr) {
            fault(what + ": the item is in a menu already");
        }
        item->in_menu = r;
        r->items.push_back(item);
        return {};
    }
    if (selector == "initWithTitle:action:keyEquivalent:") {
        initialize();
        r->text = text_of(0);
        // The selector is argument 1, between the two strings. The key equivalent, argument 2, is
        // not kept.
        r->action = reinterpret_cast<const std::string*>(std::get<Sel>(argument(1)));
        return as_id(r);
    }
    if (selector == "separatorItem") {
        Fake* item = make("NSMenuItem", false);
        item->separator = true;
        return as_id(item);
    }
    if (selector == "setState:") {
        r->state = std::get<NSInteger>(argument(0));
        return {};
    }
    if (selector == "initWithSize:") {
        initialize();
        r->size = std::get<Size>(argument(0));
        return as_id(r);
    }
    if (selector == "addRepresentation:") {
        r->representations.push_back(object_argument(0));
        // The image holds its own reference: a bitmap from -alloc has 1, adding makes it 2, and
        // the layer's -release leaves 1, so it is not marked released.
        ++object_argument(0)->owned;
        return {};
    }
    if (selector == "setSize:") {
        r->size = std::get<Size>(argument(0));
        return {};
    }
    if (starts_with(selector, "initWithBitmapDataPlanes:")) {
        initialize();
        const NSInteger width = std::get<NSInteger>(argument(1));
        const NSInteger height = std::get<NSInteger>(argument(2));
        // Null planes ask the bitmap to provide its own memory. For a width of 36 the row has to
        // be 4 * 36 = 144 bytes, with 8 bits in each of 4 samples and so 32 bits per pixel.
        const bool as_drawn =
            std::get<unsigned char**>(argument(0)) == nullptr && width > 0 && height == width &&
            std::get<NSInteger>(argument(3)) == 8 && std::get<NSInteger>(argument(4)) == 4 &&
            std::get<Bool>(argument(5)) == YES && std::get<Bool>(argument(6)) == NO &&
            text_of(7) == DEVICE_RGB_COLOR_SPACE &&
            std::get<NSUInteger>(argument(8)) == BITMAP_FORMAT_ALPHA_NONPREMULTIPLIED &&
            std::get<NSInteger>(argument(9)) == 4 * width &&
            std::get<NSInteger>(argument(10)) == 32;
        if (!as_drawn) {
            fault(what + ": not the square 8-bit RGBA bitmap of its own the layer draws");
        }
        r->pixels_wide = width;
        r->pixels.assign(static_cast<std::size_t>(4 * width * height), 0);
        return as_id(r);
    }
    if (selector == "bitmapData") {
        // The layer draws through this pointer straight into the vector, which the view later
        // reads. It stays valid because the vector gets its size once, in the init message.
        return Value(r->pixels.data());
    }
    // A message newly added to the table passes all the checks above and ends here, until it has a
    // branch of its own.
    fault(what + ": in the table but not played by the stand-in");
    return {};
}

}  // namespace velmo::testing
