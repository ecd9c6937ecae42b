// quillmarsh.common.response.response_code: response-code enumerations and the standard status numbers.
#include "runtime/fast_paths.h"
#include "runtime/runtime.h"

#include <array>
#include <string>

namespace qm::modules {

namespace {

// Standard HTTP status numbers, then WebSocket close codes (every code from 1000 on).
constexpr std::array kStandardCodes = {
    100,  101,  102,  103,                                                       //
    200,  201,  202,  203,  204,  205,  206,  207,  208,  226,                   //
    300,  301,  302,  303,  304,  305,  307,  308,                               //
    400,  401,  402,  403,  404,  405,  406,  407,  408,  409,  410,  411,  412,  //
    413,  414,  415,  416,  417,  418,  421,  422,  423,  424,  425,  426,  427,  //
    428,  429,  430,  431,  451,                                                 //
    500,  501,  502,  503,  504,  505,  506,  507,  508,  509,  510,  511,       //
    1000, 1001, 1002, 1003, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012,      //
    1013, 1014, 1015, 3000, 3003,
};
// This guards the table's length, which is 82 entries.
static_assert(kStandardCodes.size() == 82);

py::object CustomCodeBase_code(Args &a) {
    enum { self };
    // Element 0 of the member's value tuple is its numeric code.
    return item(enum_value(a[self]), 0_i);
}

py::object CustomCodeBase_msg(Args &a) {
    enum { self };
    py::object t = a.global("t"_n);
    // t runs on element 1 at every access. For CustomResponseCode.HTTP_500 that text is not in the
    // catalogue as a key, so t returns it unchanged.
    return call(t, item(enum_value(a[self]), 1_i));
}

}  // namespace

void exec_quillmarsh_common_response_response_code(Scope &g) {
    g.import("dataclasses");
    g.from_import("enum", {"Enum"});

    // Importing t means the i18n module must run first, and with it the I18n instance.
    g.from_import("quillmarsh.common.i18n", {"t"});

    // The base defines no members. Subclasses give each member a (code, text-or-key) tuple that
    // the two properties split apart.
    g.cls(ClassDef{
        .name = "CustomCodeBase",
        .bases = py::make_tuple(g("Enum")),
        .doc = "自定义状态码基类",
        .body =
            [](ClassBody &b) {
                b.def(FunctionDef{
                    .decorators = {b("property")},
                    .name = "code",
                    .params = {{.name = "self"}},
                    .returns = b("int"),
                    .doc = "获取状态码",
                    .body = &CustomCodeBase_code,
                });
                b.def(FunctionDef{
                    .decorators = {b("property")},
                    .name = "msg",
                    .params = {{.name = "self"}},
                    .returns = b("str"),
                    .doc = "获取状态码信息",
                    .body = &CustomCodeBase_msg,
                });
            },
    });

    g.cls(ClassDef{
        .name = "CustomResponseCode",
        .bases = py::make_tuple(g("CustomCodeBase")),
        .doc = "自定义响应状态码",
        .body =
            [](ClassBody &b) {
                b.set("HTTP_200", py::make_tuple(200, "response.success"));
                b.set("HTTP_400", py::make_tuple(400, "response.error"));
                b.set("HTTP_500", py::make_tuple(500, "服务器内部错误"));
            },
    });

    g.cls(ClassDef{
        .name = "CustomErrorCode",
        .bases = py::make_tuple(g("CustomCodeBase")),
        .doc = "自定义错误状态码",
        .body = [](ClassBody &b) { b.set("CAPTCHA_ERROR", py::make_tuple(40001, "error.captcha.error")); },
    });

    // The dataclass makes code and msg required constructor arguments, in that order.
    g.cls(ClassDef{
        .decorators = {g("dataclasses").attr("dataclass")},
        .name = "CustomResponse",
        .doc = "\n"
               "    提供开放式响应状态码，而不是枚举，如果你想自定义响应信息，这可能很有用\n"
               "    ",
        .annotated = true,
        .body =
            [](ClassBody &b) {
                b.annotate("code", b("int"));
                b.annotate("msg", b("str"));
            },
    });

    // This is a plain class and not an Enum, so its attributes are bare ints that can be passed
    // straight on as status codes.
    g.cls(ClassDef{
        .name = "StandardResponseCode",
        .doc = "标准响应状态码",
        .body =
            [](ClassBody &b) {
                for (int code : kStandardCodes) {
                    // The prefix follows the number: 404 becomes HTTP_404, while 1000 and 3003
                    // become WS_1000 and WS_3003.
                    std::string name = (code < 1000 ? "HTTP_" : "WS_") + std::to_string(code);
                    b.set(name.c_str(), py::int_(code));
                }
            },
    });
}

}  // namespace qm::modules
