# The module's parameters as it declares them (kapi/kernel.h), included by
# Kbuild: one BREZLO_PARAM(name, type, perm) each, from the records of the
# module's object, for today's binding to register with the kernel (on the
# board's kernel the module's records are the kernel's own).

quiet_cmd_kapi_params = GEN     $@
      cmd_kapi_params = $(OBJCOPY) -O binary --only-section=.kapi_param $< $@.bin && \
	strings -n 1 $@.bin | \
	awk 'NF == 3 { print "extern " $$2 " *const brezlo_kapi_param_" $$1 ";"; \
		print "BREZLO_PARAM(" $$1 ", " $$2 ", " $$3 ");" }' >$@; \
	rm -f $@.bin

$(obj)/linux/brezlo_params.h: $(obj)/brezlo_main.o FORCE
	$(call if_changed,kapi_params)
ifneq ($(brezlo-native),y)
$(obj)/linux/brezlo_today.o: $(obj)/linux/brezlo_params.h
targets += linux/brezlo_params.h
endif
clean-files += linux/brezlo_params.h
