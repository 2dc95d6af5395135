# Writes the assembler file that builds the PDF reader module (MODULE) into the program as bytes (OUT).
file(WRITE ${OUT} "  .section .rodata
  .global kalvenor_pdf_module
  .global kalvenor_pdf_module_end
  .balign 64
kalvenor_pdf_module:
  .incbin \"${MODULE}\"
kalvenor_pdf_module_end:
  .section .note.GNU-stack,\"\",%progbits
")
