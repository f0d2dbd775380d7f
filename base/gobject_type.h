#pragma once

// `TOVIRA_DECLARE_FINAL_TYPE` declares a final GObject type as GLib's `G_DECLARE_FINAL_TYPE`
// does (the type function, the class struct, the checked cast and the type check), except that
// the instance struct is named `ModuleObjName` itself: GLib's `_ModuleObjName` tag starts with
// an underscore and a capital letter, which C++ reserves. Define the instance with
// `struct ModuleObjName { ParentName parent_instance; ... };` and `G_DEFINE_TYPE` as usual.

#include <glib-object.h>

#define TOVIRA_DECLARE_FINAL_TYPE(ModuleObjName, module_obj_name, MODULE, OBJ_NAME, ParentName)    \
  GType module_obj_name##_get_type(void);                                                          \
  struct ModuleObjName;                                                                            \
  struct ModuleObjName##Class {                                                                    \
    ParentName##Class parent_class;                                                                \
  };                                                                                               \
  G_GNUC_UNUSED inline ModuleObjName* MODULE##_##OBJ_NAME(gpointer ptr) {                          \
    return G_TYPE_CHECK_INSTANCE_CAST(ptr, module_obj_name##_get_type(), ModuleObjName);           \
  }                                                                                                \
  G_GNUC_UNUSED inline gboolean MODULE##_IS_##OBJ_NAME(gpointer ptr) {                             \
    return G_TYPE_CHECK_INSTANCE_TYPE(ptr, module_obj_name##_get_type());                          \
  }
