// Every message the menu-bar layer may send and every method it implements, each with its
// signature as Apple's documentation gives it, written as an Objective-C type encoding. The layer
// names an entry for each send (objc::send), so nothing reaches AppKit that is not here; the
// tests' stand-in checks each message against this table, and on a Mac a debug build checks the
// table against the runtime's own encodings at start (check_message_table).
#pragma once

#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "app/macos/objc_runtime.h"

namespace velmo::objc {

// A class the layer names, and its superclass among them ("" for a root), so that a message
// declared for a class is known for its subclasses too.
struct ClassInfo {
    const char* name;
    const char* superclass;
};

inline constexpr ClassInfo CLASSES[] = {
    {"NSObject", ""},
    {"NSResponder", "NSObject"},
    {"NSApplication", "NSResponder"},
    {"NSView", "NSResponder"},
    {"NSControl", "NSView"},
    {"NSButton", "NSControl"},
    {"NSStatusBarButton", "NSButton"},
    {"NSStatusBar", "NSObject"},
    {"NSStatusItem", "NSObject"},
    {"NSMenu", "NSObject"},
    {"NSMenuItem", "NSObject"},
    {"NSImage", "NSObject"},
    {"NSImageRep", "NSObject"},
    {"NSBitmapImageRep", "NSImageRep"},
    {"NSString", "NSObject"},
    {"NSEvent", "NSObject"},
};

// NSObject
// + (instancetype)alloc
inline constexpr Message<Id()> ALLOC{{"NSObject", true, "alloc", "@@:", {}, "new"}};
// - (instancetype)init
inline constexpr Message<Id()> INIT{{"NSObject", false, "init", "@@:", {}, "self"}};
// - (instancetype)retain
inline constexpr Message<Id()> RETAIN{{"NSObject", false, "retain", "@@:", {}, "self"}};
// - (oneway void)release
inline constexpr Message<void()> RELEASE{{"NSObject", false, "release", "v@:"}};

// NSString
// + (instancetype)stringWithUTF8String:(const char *)nullTerminatedCString
inline constexpr Message<Id(const char*)> STRING_WITH_UTF8_STRING{
    {"NSString", true, "stringWithUTF8String:", "@@:r*", {}, "NSString"}};

// NSApplication
// + (NSApplication *)sharedApplication (the class property)
inline constexpr Message<Id()> SHARED_APPLICATION{
    {"NSApplication", true, "sharedApplication", "@@:", {}, "NSApplication"}};
// - (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy
inline constexpr Message<Bool(NSInteger)> SET_ACTIVATION_POLICY{
    {"NSApplication", false, "setActivationPolicy:", "c@:q"}};
// @property(weak) id<NSApplicationDelegate> delegate
inline constexpr Message<void(Id)> SET_DELEGATE{
    {"NSApplication", false, "setDelegate:", "v@:@", {"VelmoApplicationDelegate?"}}};
// - (void)run
inline constexpr Message<void()> RUN{{"NSApplication", false, "run", "v@:"}};
// - (void)stop:(id)sender
inline constexpr Message<void(Id)> STOP{{"NSApplication", false, "stop:", "v@:@", {"?"}}};
// @property(readonly, strong) NSEvent *currentEvent
inline constexpr Message<Id()> CURRENT_EVENT{
    {"NSApplication", false, "currentEvent", "@@:", {}, "NSEvent"}};

// NSEvent
// @property(readonly) NSEventType type
inline constexpr Message<NSUInteger()> EVENT_TYPE{{"NSEvent", false, "type", "Q@:"}};
// @property(readonly) NSEventModifierFlags modifierFlags
inline constexpr Message<NSUInteger()> MODIFIER_FLAGS{{"NSEvent", false, "modifierFlags", "Q@:"}};

// NSStatusBar
// @property(class, readonly, strong) NSStatusBar *systemStatusBar
inline constexpr Message<Id()> SYSTEM_STATUS_BAR{
    {"NSStatusBar", true, "systemStatusBar", "@@:", {}, "NSStatusBar"}};
// - (NSStatusItem *)statusItemWithLength:(CGFloat)length
inline constexpr Message<Id(CGFloat)> STATUS_ITEM_WITH_LENGTH{
    {"NSStatusBar", false, "statusItemWithLength:", "@@:d", {}, "NSStatusItem"}};
// - (void)removeStatusItem:(NSStatusItem *)item
inline constexpr Message<void(Id)> REMOVE_STATUS_ITEM{
    {"NSStatusBar", false, "removeStatusItem:", "v@:@", {"NSStatusItem"}}};

// NSStatusItem
// @property(readonly, strong) NSStatusBarButton *button
inline constexpr Message<Id()> BUTTON{
    {"NSStatusItem", false, "button", "@@:", {}, "NSStatusBarButton"}};
// @property(strong) NSMenu *menu
inline constexpr Message<void(Id)> SET_MENU{
    {"NSStatusItem", false, "setMenu:", "v@:@", {"NSMenu?"}}};

// NSView
// @property(copy) NSString *toolTip
inline constexpr Message<void(Id)> SET_TOOL_TIP{
    {"NSView", false, "setToolTip:", "v@:@", {"NSString"}}};

// NSControl
// @property(weak) id target
inline constexpr Message<void(Id)> SET_CONTROL_TARGET{
    {"NSControl", false, "setTarget:", "v@:@", {"VelmoApplicationDelegate"}}};
// @property SEL action
inline constexpr Message<void(Sel)> SET_CONTROL_ACTION{{"NSControl", false, "setAction:", "v@::"}};
// - (NSInteger)sendActionOn:(NSEventMask)mask
inline constexpr Message<NSInteger(NSUInteger)> SEND_ACTION_ON{
    {"NSControl", false, "sendActionOn:", "q@:Q"}};

// NSButton
// @property(strong) NSImage *image
inline constexpr Message<void(Id)> SET_IMAGE{{"NSButton", false, "setImage:", "v@:@", {"NSImage"}}};
// - (void)performClick:(id)sender
inline constexpr Message<void(Id)> PERFORM_CLICK{
    {"NSButton", false, "performClick:", "v@:@", {"?"}}};

// NSMenu
// - (instancetype)initWithTitle:(NSString *)title
inline constexpr Message<Id(Id)> INIT_MENU_WITH_TITLE{
    {"NSMenu", false, "initWithTitle:", "@@:@", {"NSString"}, "self"}};
// - (void)addItem:(NSMenuItem *)newItem
inline constexpr Message<void(Id)> ADD_ITEM{{"NSMenu", false, "addItem:", "v@:@", {"NSMenuItem"}}};

// NSMenuItem
// - (instancetype)initWithTitle:(NSString *)string action:(SEL)selector
//       keyEquivalent:(NSString *)charCode
inline constexpr Message<Id(Id, Sel, Id)> INIT_MENU_ITEM{{"NSMenuItem",
                                                          false,
                                                          "initWithTitle:action:keyEquivalent:",
                                                          "@@:@:@",
                                                          {"NSString", "NSString"},
                                                          "self"}};
// @property(class, readonly, copy) NSMenuItem *separatorItem
inline constexpr Message<Id()> SEPARATOR_ITEM{
    {"NSMenuItem", true, "separatorItem", "@@:", {}, "NSMenuItem"}};
// @property(weak) id target
inline constexpr Message<void(Id)> SET_MENU_ITEM_TARGET{
    {"NSMenuItem", false, "setTarget:", "v@:@", {"VelmoApplicationDelegate"}}};
// @property NSControlStateValue state
inline constexpr Message<void(NSInteger)> SET_STATE{{"NSMenuItem", false, "setState:", "v@:q"}};

// NSImage
// - (instancetype)initWithSize:(NSSize)size
inline constexpr Message<Id(Size)> INIT_IMAGE_WITH_SIZE{
    {"NSImage", false, "initWithSize:", "@@:{CGSize=dd}", {}, "self"}};
// - (void)addRepresentation:(NSImageRep *)imageRep
inline constexpr Message<void(Id)> ADD_REPRESENTATION{
    {"NSImage", false, "addRepresentation:", "v@:@", {"NSImageRep"}}};

// NSImageRep
// @property NSSize size
inline constexpr Message<void(Size)> SET_REPRESENTATION_SIZE{
    {"NSImageRep", false, "setSize:", "v@:{CGSize=dd}"}};

// NSBitmapImageRep
// - (instancetype)initWithBitmapDataPlanes:(unsigned char * _Nullable *)planes
//       pixelsWide:(NSInteger)width pixelsHigh:(NSInteger)height
//       bitsPerSample:(NSInteger)bps samplesPerPixel:(NSInteger)spp hasAlpha:(BOOL)alpha
//       isPlanar:(BOOL)isPlanar colorSpaceName:(NSColorSpaceName)colorSpaceName
//       bitmapFormat:(NSBitmapFormat)bitmapFormat bytesPerRow:(NSInteger)rBytes
//       bitsPerPixel:(NSInteger)pBits
inline constexpr Message<Id(unsigned char**, NSInteger, NSInteger, NSInteger, NSInteger, Bool, Bool,
                            Id, NSUInteger, NSInteger, NSInteger)>
    INIT_BITMAP{{"NSBitmapImageRep",
                 false,
                 "initWithBitmapDataPlanes:pixelsWide:pixelsHigh:bitsPerSample:samplesPerPixel:"
                 "hasAlpha:isPlanar:colorSpaceName:bitmapFormat:bytesPerRow:bitsPerPixel:",
                 "@@:^*qqqqcc@Qqq",
                 {"NSString"},
                 "self"}};
// @property(readonly) unsigned char *bitmapData
inline constexpr Message<unsigned char*()> BITMAP_DATA{
    {"NSBitmapImageRep", false, "bitmapData", "*@:"}};

// Every message above, for the checks.
inline constexpr std::tuple ALL_MESSAGES{
    &ALLOC,
    &INIT,
    &RETAIN,
    &RELEASE,
    &STRING_WITH_UTF8_STRING,
    &SHARED_APPLICATION,
    &SET_ACTIVATION_POLICY,
    &SET_DELEGATE,
    &RUN,
    &STOP,
    &CURRENT_EVENT,
    &EVENT_TYPE,
    &MODIFIER_FLAGS,
    &SYSTEM_STATUS_BAR,
    &STATUS_ITEM_WITH_LENGTH,
    &REMOVE_STATUS_ITEM,
    &BUTTON,
    &SET_MENU,
    &SET_TOOL_TIP,
    &SET_CONTROL_TARGET,
    &SET_CONTROL_ACTION,
    &SEND_ACTION_ON,
    &SET_IMAGE,
    &PERFORM_CLICK,
    &INIT_MENU_WITH_TITLE,
    &ADD_ITEM,
    &INIT_MENU_ITEM,
    &SEPARATOR_ITEM,
    &SET_MENU_ITEM_TARGET,
    &SET_STATE,
    &INIT_IMAGE_WITH_SIZE,
    &ADD_REPRESENTATION,
    &SET_REPRESENTATION_SIZE,
    &INIT_BITMAP,
    &BITMAP_DATA,
};

// The class the layer makes at run time: the application's delegate, and the target of the status
// item's button and of the menu's items.
inline constexpr ClassInfo DELEGATE_CLASS = {"VelmoApplicationDelegate", "NSObject"};

// NSApplicationDelegate
// - (void)applicationDidFinishLaunching:(NSNotification *)notification
inline constexpr MethodEntry<void(Id)> APPLICATION_DID_FINISH_LAUNCHING{
    {"applicationDidFinishLaunching:", "v@:@", "NSApplicationDelegate"}};
// - (BOOL)applicationShouldHandleReopen:(NSApplication *)sender hasVisibleWindows:(BOOL)flag
inline constexpr MethodEntry<Bool(Id, Bool)> APPLICATION_SHOULD_HANDLE_REOPEN{
    {"applicationShouldHandleReopen:hasVisibleWindows:", "c@:@c", "NSApplicationDelegate"}};
// The actions, each - (IBAction)action:(id)sender.
inline constexpr MethodEntry<void(Id)> STATUS_ITEM_CLICKED{{"statusItemClicked:", "v@:@"}};
inline constexpr MethodEntry<void(Id)> OPEN_CHOSEN{{"openWebApp:", "v@:@"}};
inline constexpr MethodEntry<void(Id)> RUN_AT_STARTUP_CHOSEN{{"toggleRunAtStartup:", "v@:@"}};
inline constexpr MethodEntry<void(Id)> QUIT_CHOSEN{{"quit:", "v@:@"}};

inline constexpr std::tuple ALL_METHODS{
    &APPLICATION_DID_FINISH_LAUNCHING,
    &APPLICATION_SHOULD_HANDLE_REOPEN,
    &STATUS_ITEM_CLICKED,
    &OPEN_CHOSEN,
    &RUN_AT_STARTUP_CHOSEN,
    &QUIT_CHOSEN,
};

// AppKit's constants that the layer passes, with the values its headers give them.
// NSApplicationActivationPolicyAccessory: no Dock icon and no menu bar of its own.
inline constexpr NSInteger ACTIVATION_POLICY_ACCESSORY = 1;
// NSVariableStatusItemLength: the item as wide as its picture.
inline constexpr CGFloat VARIABLE_STATUS_ITEM_LENGTH = -1;
// NSControlStateValueOff and NSControlStateValueOn.
inline constexpr NSInteger CONTROL_STATE_OFF = 0;
inline constexpr NSInteger CONTROL_STATE_ON = 1;
// NSEventTypeRightMouseUp, and NSEventModifierFlagControl (a Control-click is a right click).
inline constexpr NSUInteger EVENT_TYPE_RIGHT_MOUSE_UP = 4;
inline constexpr NSUInteger EVENT_MODIFIER_FLAG_CONTROL = NSUInteger{1} << 18;
// NSEventMaskLeftMouseUp | NSEventMaskRightMouseUp: the button sends its action for either.
inline constexpr NSUInteger EVENT_MASK_LEFT_MOUSE_UP = NSUInteger{1} << 2;
inline constexpr NSUInteger EVENT_MASK_RIGHT_MOUSE_UP = NSUInteger{1} << 4;
// NSBitmapFormatAlphaNonpremultiplied: the RGBA pictures' alpha is not premultiplied.
inline constexpr NSUInteger BITMAP_FORMAT_ALPHA_NONPREMULTIPLIED = NSUInteger{1} << 1;
// The value of NSDeviceRGBColorSpace (NSColorSpaceName is a string).
inline constexpr const char* DEVICE_RGB_COLOR_SPACE = "NSDeviceRGBColorSpace";

// The table as lists, for the checks.
std::span<const MessageInfo* const> all_messages();
std::span<const MethodInfo* const> all_methods();

// Checks the table against the runtime: each class exists, answers each of its messages, and the
// runtime's type encoding of each (method_getTypeEncoding) is the table's; each delegate method's
// encoding is its protocol's. Returns one line per disagreement, empty when there is none.
std::vector<std::string> check_message_table(const Runtime& runtime);

}  // namespace velmo::objc
