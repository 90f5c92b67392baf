// The message table and the stand-in's checks of it: the table agrees with the runtime's
// encodings (here the stand-in's, on a Mac the real one's at start), and a misspelt selector, a
// wrong argument type or an out-of-order message is a fault.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/macos/objc_messages.h"
#include "objc_stand_in.h"

namespace velmo::objc {
namespace {

using testing::ObjcStandIn;

// In "c24@0:8q16" the numbers 24, 0, 8 and 16 are dropped and "c@:q" is left. A leading V or r
// goes as well, but a structure stays whole with its name and fields.
TEST(PlainEncoding, DropsOffsetsAndQualifiersButKeepsStructures) {
    const struct {
        const char* runtime;
        const char* plain;
    } cases[] = {
        {"v16@0:8", "v@:"},
        {"Vv16@0:8", "v@:"},
        {"@24@0:8r*16", "@@:*"},
        {"c24@0:8q16", "c@:q"},
        {"@32@0:8{CGSize=dd}16", "@@:{CGSize=dd}"},
        {"v32@0:8@16:24", "v@:@:"},
        {"@100@0:8^*16q24q32q40q48c56c60@64Q72q80q88", "@@:^*qqqqcc@Qqq"},
        {"^{__CFString=}16@0:8", "^{__CFString=}@:"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plain_encoding(c.runtime), c.plain) << c.runtime;
    }
}

TEST(MessageTable, EachEntryIsOneClassesMessageOnce) {
    std::set<std::string> classes;
    for (const ClassInfo& info : CLASSES) {
        // insert().second is false for a name already present, so a class listed twice fails.
        // Superclasses are sought among the names gathered so far, which fixes the order of
        // CLASSES: a class has to stand after the one it names.
        EXPECT_TRUE(classes.insert(info.name).second) << info.name;
        EXPECT_TRUE(*info.superclass == '\0' || classes.contains(info.superclass))
            << info.name << "'s superclass comes first";
    }
    std::set<std::string> entries;
    // The key joins sign, class and selector, as in "-NSMenu addItem:", so two classes may declare
    // the same selector and only a true repeat fails.
    for (const MessageInfo* message : all_messages()) {
        EXPECT_TRUE(classes.contains(message->receiver_class)) << message->selector;
        EXPECT_TRUE(entries
                        .insert(std::string(message->class_message ? "+" : "-") +
                                message->receiver_class + " " + message->selector)
                        .second)
            << message->selector;
    }
}

TEST(MessageTable, AgreesWithTheRuntimesEncodingsAndReportsEachDisagreement) {
    ObjcStandIn stand_in;
    EXPECT_EQ(check_message_table(stand_in.runtime()), std::vector<std::string>{});

    // An override is keyed by the class that declares the message, here NSButton, not the
    // NSStatusBarButton that receives it. "v24@0:8i16" strips to "v@:i" and so differs from
    // "v@:@"; the report quotes the runtime's text with its offsets.
    stand_in.encoding_overrides["NSButton setImage:"] = "v24@0:8i16";
    stand_in.encoding_overrides["NSApplication setActivationPolicy:"] = "B24@0:8q16";
    EXPECT_EQ(check_message_table(stand_in.runtime()),
              (std::vector<std::string>{
                  "-[NSApplication setActivationPolicy:]: the table says c@:q, the runtime "
                  "B24@0:8q16",
                  "-[NSButton setImage:]: the table says v@:@, the runtime v24@0:8i16"}));
}

// A status item's button, made through the table as the layer makes it.
Id status_item_button(const Runtime& runtime) {
    const Id bar = send_to_class(runtime, SYSTEM_STATUS_BAR);
    return send(runtime, BUTTON, send(runtime, STATUS_ITEM_WITH_LENGTH, bar, -1.0));
}

TEST(StandIn, FaultsWhatTheRealRuntimeWouldGetWrong) {
    const struct {
        const char* name;
        std::function<void(ObjcStandIn&)> send;
        std::string fault;
    } cases[] = {
        {"misspelt selector",
         [](ObjcStandIn& s) {
             // The selector is faulted when it is registered, ahead of the message itself, so that
             // fault comes first.
             s.send_raw<void>(status_item_button(s.runtime()), "setToolTips:", Id{});
         },
         "sel_registerName"},
        {"selector of another class",
         [](ObjcStandIn& s) {
             // setImage: is a known selector, so registering it passes; the fault comes from the
             // search of NSStatusBar and its superclasses, which finds no such message.
             s.send_raw<void>(send_to_class(s.runtime(), SYSTEM_STATUS_BAR), "setImage:", Id{});
         },
         "-[NSStatusBar setImage:]: not in the table"},
        {"wrong argument type",
         [](ObjcStandIn& s) {
             s.send_raw<void>(status_item_button(s.runtime()), "setToolTip:", CGFloat{1});
         },
         "-[NSStatusBarButton setToolTip:]: sent as v@:d, the table says v@:@"},
        {"wrong return type",
         [](ObjcStandIn& s) {
             s.send_raw<void>(send_to_class(s.runtime(), SHARED_APPLICATION),
                              "setActivationPolicy:", NSInteger{1});
         },
         "-[NSApplication setActivationPolicy:]: sent as v@:q, the table says c@:q"},
        {"object of the wrong class",
         [](ObjcStandIn& s) {
             const Runtime& r = s.runtime();
             // A string and an image both encode as @, so the types agree and only the class
             // declared for the argument can tell them apart.
             send(r, SET_IMAGE, status_item_button(r),
                  send_to_class(r, STRING_WITH_UTF8_STRING, ""));
         },
         "-[NSStatusBarButton setImage:]: a NSString for an argument that takes NSImage"},
        {"nil where an object is needed",
         [](ObjcStandIn& s) {
             send(s.runtime(), SET_IMAGE, status_item_button(s.runtime()), nullptr);
         },
         "-[NSStatusBarButton setImage:]: nil for an argument that takes NSImage"},
        {"message before -init",
         [](ObjcStandIn& s) {
             const Runtime& r = s.runtime();
             send(r, ADD_ITEM, send(r, ALLOC, r.get_class("NSMenu")),
                  send_to_class(r, SEPARATOR_ITEM));
         },
         "-[NSMenu addItem:]: sent before -init"},
        {"message after -release",
         [](ObjcStandIn& s) {
             const Runtime& r = s.runtime();
             const Id image = send(r, INIT_IMAGE_WITH_SIZE, send(r, ALLOC, r.get_class("NSImage")),
                                   Size{18, 18});
             send(r, RELEASE, image);
             send(r, SET_IMAGE, status_item_button(r), image);
         },
         "-[NSStatusBarButton setImage:]: a released object as argument"},
        {"message to a removed status item",
         [](ObjcStandIn& s) {
             const Runtime& r = s.runtime();
             const Id bar = send_to_class(r, SYSTEM_STATUS_BAR);
             const Id item = send(r, STATUS_ITEM_WITH_LENGTH, bar, -1.0);
             send(r, REMOVE_STATUS_ITEM, bar, item);
             send(r, BUTTON, item);
         },
         "-[NSStatusItem button]: sent to a removed status item"},
        {"-run before the accessory policy and the delegate",
         [](ObjcStandIn& s) {
             // Neither policy nor delegate is set and the script is empty, so several faults
             // follow; the policy is checked first.
             send(s.runtime(), RUN, send_to_class(s.runtime(), SHARED_APPLICATION));
         },
         "-[NSApplication run]: before the accessory activation policy"},
        {"message from another thread",
         [](ObjcStandIn& s) {
             // join() makes the other thread's fault visible before it is read. The text starts at
             // the selector, because the thread is checked before the receiver's class is known.
             std::thread([&] { send_to_class(s.runtime(), SHARED_APPLICATION); }).join();
         },
         "sharedApplication: sent from a thread other than the main thread"},
        {"unknown class", [](ObjcStandIn& s) { s.runtime().get_class("NSStatusbar"); },
         "objc_getClass: no class NSStatusbar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ObjcStandIn stand_in;
        c.send(stand_in);
        ASSERT_FALSE(stand_in.faults().empty());
        // One mistake can bring on further faults, so just the first is compared.
        EXPECT_TRUE(stand_in.faults().front().starts_with(c.fault) ||
                    stand_in.faults().front().find(c.fault) != std::string::npos)
            << stand_in.faults().front();
    }
}

}  // namespace
}  // namespace velmo::objc
