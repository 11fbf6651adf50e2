# SPDX-License-Identifier: MIT
# Writes OUT, defining review_page_html and review_page_js from the files
# HTML and JS as C++ raw strings (a delimiter neither file holds).
file(READ ${HTML} html)
file(READ ${JS} js)
foreach(text html js)
  string(FIND "${${text}}" ")page\"" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "${text} holds the raw string's delimiter")
  endif()
endforeach()
file(WRITE ${OUT}.new "// Generated from page.html and page.js: do not edit.\n"
  "extern const char review_page_html[];\nextern const char review_page_js[];\n"
  "const char review_page_html[] = R\"page(${html})page\";\n"
  "const char review_page_js[] = R\"page(${js})page\";\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
