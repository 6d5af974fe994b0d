// Stand-ins for the Node-API functions the client core's library refers to.
// The library is built as a Node add-on, but the room client only calls its
// C interface, which never reaches Node-API. Loading this library first (with
// RTLD_GLOBAL) lets the dynamic linker resolve those references; each
// function only reports napi_generic_failure.

namespace {
constexpr int napiGenericFailure = 9;
}

// clang-format off
#define VELK_NAPI_STUB(name) \
    extern "C" __attribute__((visibility("default"))) int name() { return napiGenericFailure; }
// clang-format on

VELK_NAPI_STUB(napi_add_env_cleanup_hook)
VELK_NAPI_STUB(napi_call_function)
VELK_NAPI_STUB(napi_call_threadsafe_function)
VELK_NAPI_STUB(napi_coerce_to_string)
VELK_NAPI_STUB(napi_create_arraybuffer)
VELK_NAPI_STUB(napi_create_bigint_words)
VELK_NAPI_STUB(napi_create_error)
VELK_NAPI_STUB(napi_create_external_arraybuffer)
VELK_NAPI_STUB(napi_create_function)
VELK_NAPI_STUB(napi_create_object)
VELK_NAPI_STUB(napi_create_promise)
VELK_NAPI_STUB(napi_create_reference)
VELK_NAPI_STUB(napi_create_string_utf8)
VELK_NAPI_STUB(napi_create_threadsafe_function)
VELK_NAPI_STUB(napi_create_typedarray)
VELK_NAPI_STUB(napi_define_class)
VELK_NAPI_STUB(napi_delete_reference)
VELK_NAPI_STUB(napi_fatal_exception)
VELK_NAPI_STUB(napi_get_and_clear_last_exception)
VELK_NAPI_STUB(napi_get_cb_info)
VELK_NAPI_STUB(napi_get_global)
VELK_NAPI_STUB(napi_get_named_property)
VELK_NAPI_STUB(napi_get_prototype)
VELK_NAPI_STUB(napi_get_reference_value)
VELK_NAPI_STUB(napi_get_typedarray_info)
VELK_NAPI_STUB(napi_get_undefined)
VELK_NAPI_STUB(napi_get_value_bigint_words)
VELK_NAPI_STUB(napi_get_value_bool)
VELK_NAPI_STUB(napi_get_value_string_utf8)
VELK_NAPI_STUB(napi_get_value_uint32)
VELK_NAPI_STUB(napi_is_error)
VELK_NAPI_STUB(napi_is_exception_pending)
VELK_NAPI_STUB(napi_reference_unref)
VELK_NAPI_STUB(napi_reject_deferred)
VELK_NAPI_STUB(napi_release_threadsafe_function)
VELK_NAPI_STUB(napi_remove_env_cleanup_hook)
VELK_NAPI_STUB(napi_resolve_deferred)
VELK_NAPI_STUB(napi_set_named_property)
VELK_NAPI_STUB(napi_strict_equals)
VELK_NAPI_STUB(napi_throw)
VELK_NAPI_STUB(napi_throw_error)
VELK_NAPI_STUB(napi_typeof)
VELK_NAPI_STUB(napi_unref_threadsafe_function)
VELK_NAPI_STUB(napi_unwrap)
VELK_NAPI_STUB(napi_wrap)
// Referenced by the module registration code of some builds.
VELK_NAPI_STUB(napi_module_register)
