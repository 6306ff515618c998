;FLAVOR:Marlin
;TIME:6543
;LAYER_COUNT:120
G28
; thumbnail begin 1x1 8
; AAAAAA==
; thumbnail end
