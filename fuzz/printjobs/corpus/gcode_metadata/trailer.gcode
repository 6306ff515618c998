G28
; estimated printing time (normal mode) = 1h 2m 3s
; total filament used [g] = 12.34
; filament_type = PLA;PETG
; filament_colour = #FF0000;#00FF00
; total layer number: 55
