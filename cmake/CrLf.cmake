# cmake -DIN=file -DOUT=file -P CrLf.cmake: a copy of IN with CR LF line ends, for the
# text files of the Windows package.
file(READ ${IN} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
