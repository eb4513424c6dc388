# Cases for doc_snippets.awk, each Markdown pages and what must come of them: the files they
# write with their text, or a failure naming the problem and its page. A case's pages are split
# at "@@next page@@" and given in that order. WORK is a scratch folder.
cmake_policy(VERSION 3.25)
set(fence "```")
set(failures "")
function(check label markdown expected)
  set(dir ${WORK}/${label})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir}/out)
  # Not split as a list: the pages hold semicolons of their own.
  set(pages "")
  set(index 0)
  set(rest "${markdown}")
  while(TRUE)
    math(EXPR index "${index} + 1")
    string(FIND "${rest}" "@@next page@@" at)
    if(at EQUAL -1)
      file(WRITE ${dir}/page${index}.md "${rest}")
      list(APPEND pages ${dir}/page${index}.md)
      break()
    endif()
    string(SUBSTRING "${rest}" 0 ${at} text)
    file(WRITE ${dir}/page${index}.md "${text}")
    list(APPEND pages ${dir}/page${index}.md)
    math(EXPR at "${at} + 13")
    string(SUBSTRING "${rest}" ${at} -1 rest)
  endwhile()
  execute_process(COMMAND awk -v out=${dir}/out -f ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/doc_snippets.awk
    ${pages} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if("${expected}" MATCHES "^!(page[0-9]+):(.*)")
    set(page "${CMAKE_MATCH_1}")
    set(reason "${CMAKE_MATCH_2}")
    if(result EQUAL 0 OR NOT "${err}" MATCHES "${page}.md:[0-9]+: .*${reason}")
      set(failures "${failures}${label}: wanted a failure '${reason}' in ${page}, got ${result}: ${err}\n"
        PARENT_SCOPE)
    endif()
    return()
  endif()
  string(FIND "${expected}" "=" split)
  string(SUBSTRING "${expected}" 0 ${split} name)
  math(EXPR split "${split} + 1")
  string(SUBSTRING "${expected}" ${split} -1 text)
  if(NOT result EQUAL 0 OR NOT EXISTS ${dir}/out/${name})
    set(failures "${failures}${label}: no ${name} (${result}): ${err}\n" PARENT_SCOPE)
    return()
  endif()
  file(READ ${dir}/out/${name} written)
  if(NOT "${written}" STREQUAL "${text}")
    set(failures "${failures}${label}: ${name} holds '${written}', not '${text}'\n" PARENT_SCOPE)
  endif()
endfunction()

check("joined blocks"
  "<!-- file: a.cpp -->\n${fence}cpp\nint a;\n${fence}\ntext\n<!-- file: a.cpp -->\n${fence}cpp\nint b;\n${fence}\n"
  "a.cpp=int a;\nint b;\n")
check("joined across pages in their order"
  "<!-- file: a.txt -->\n${fence}\nfirst\n${fence}\n@@next page@@<!-- file: a.txt -->\n${fence}\nsecond\n${fence}\n"
  "a.txt=first\nsecond\n")
check("a page without snippets among others"
  "no blocks here\n@@next page@@<!-- file: b.txt -->\n${fence}\nb\n${fence}\n" "b.txt=b\n")
check("a folder is made" "<!-- file: sub/m.json -->\n${fence}json\n{}\n${fence}\n" "sub/m.json={}\n")
check("illustrations stay out"
  "${fence}text\nint x;\n${fence}\n<!-- file: b.txt -->\n${fence}\nb\n${fence}\n" "b.txt=b\n")
check("a block neither marked nor an illustration"
  "<!-- file: b.txt -->\n${fence}\nb\n${fence}\n\n${fence}cpp\nint x;\n${fence}\n"
  "!page1:neither marked")
check("a bare fence is no illustration"
  "<!-- file: b.txt -->\n${fence}\nb\n${fence}\n${fence}\noutput\n${fence}\n" "!page1:neither marked")
check("a repeated block found in its file"
  "<!-- same as in: a.cpp -->\n${fence}cpp\nint b;\n${fence}\n<!-- file: a.cpp -->\n${fence}cpp\nint a;\nint b;\n${fence}\n"
  "a.cpp=int a;\nint b;\n")
check("a repeated block that its file does not hold"
  "<!-- file: a.cpp -->\n${fence}cpp\nint a;\n${fence}\n<!-- same as in: a.cpp -->\n${fence}cpp\nint c;\n${fence}\n"
  "!page1:is not in a.cpp")
check("marker without a fence" "<!-- file: c.cpp -->\ntext\n" "!page1:is not followed by a fence")
check("fence never closed" "<!-- file: d.cpp -->\n${fence}cpp\nint d;\n" "!page1:never closed")
check("fence left open at the end of a page"
  "<!-- file: d.cpp -->\n${fence}cpp\nint d;\n@@next page@@${fence}\n" "!page1:never closed")
check("marker at the end of a page"
  "<!-- file: e.cpp -->\n@@next page@@${fence}\n${fence}\n" "!page1:is not followed by a fence")
check("path leaving the folder" "<!-- file: ../e.cpp -->\n${fence}\n${fence}\n" "!page1:must be relative")
check("nothing marked" "just text\n@@next page@@more text\n" "!page2:no snippet marked")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
