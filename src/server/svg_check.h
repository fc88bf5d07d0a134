// The check that an uploaded SVG picture is a plain, well-formed document:
// one XML document whose root element is "svg" (with or without a prefix),
// elements properly nested with matching end tags, attributes quoted and
// unique within their element, character references and the five
// predefined entities only, comments, CDATA sections and processing
// instructions. A document type declaration is refused outright, so no
// entity is ever defined, internal or external. What the picture may do
// when shown is the page's security policy's business, not this check's.
#pragma once

#include <string_view>

namespace quirelle {

// Whether `data` is such a document, in valid UTF-8 (a byte-order mark
// allowed). Takes time in proportion to its length.
bool IsSafeSvg(std::string_view data);

// Whether an SVG text may hold something that runs: the word "script" in any
// letter case (a script element, a "javascript:" address), a foreign object
// (HTML inside the drawing) or an attribute whose name begins with "on" (an
// event handler). Errs on the side of yes: such a file is only ever served
// as a download.
bool SvgMayRunScript(std::string_view data);

}  // namespace quirelle
